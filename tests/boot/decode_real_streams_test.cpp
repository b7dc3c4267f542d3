// The decoding step over real streams of one input, each checked byte for
// byte against xz's decoding of it: the LZMA SDK's encoder through the image
// builder and lzma_alone (size in the header, no end marker), lzma_alone
// -eos and xz (all-ones size, end marker), and the marker streams with the
// true size patched in. Around them: how a real stream may end, size fields
// refused before decoding, and single-bit damage near the end, judged as xz
// judges it.
#include <algorithm>

#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot_test_support.h"
#include "marlune/constants.h"
#include "tools/mkimage/mkimage.h"

namespace {

using boot_test::decode;
using boot_test::DecodeRun;
using boot_test::put_le32;
using boot_test::put_size_field;
using boot_test::test_data;
using boot_test::xz_decode;

constexpr std::uint32_t window = 256 * 1024;
constexpr std::size_t size_offset = 5;
constexpr std::size_t dictionary_offset = 1;
constexpr std::uint64_t no_size = 0xFFFFFFFFFFFFFFFF;
constexpr std::uint32_t corpus_size = 200'000;

using Bytes = std::vector<std::uint8_t>;

class DecodeRealStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sdk = new std::vector<std::uint8_t>(test_data("sdk.lzma"));
        sdk_eos = new std::vector<std::uint8_t>(test_data("sdk-eos.lzma"));
        xz = new std::vector<std::uint8_t>(test_data("xz.lzma"));
        ref = new std::vector<std::uint8_t>(test_data("sdk.ref"));
    }
    static void TearDownTestSuite()
    {
        delete sdk;
        delete sdk_eos;
        delete xz;
        delete ref;
    }
    void SetUp() override { boot_words = {}; }

    // The image builder's stream of the input, made once when first wanted.
    static const std::vector<std::uint8_t>& builder()
    {
        static const std::vector<std::uint8_t> stream =
            marlune::mkimage::compress_kernel(test_data("corpus.bin"), marlune::mkimage::LzmaSettings{});
        return stream;
    }

    // The output holds ref's first n bytes and the preset fill after them.
    static void expect_output(const DecodeRun& run, std::size_t n)
    {
        ASSERT_LE(n, run.output.size());
        EXPECT_TRUE(
            std::equal(ref->begin(), ref->begin() + static_cast<std::ptrdiff_t>(n), run.output.begin()));
        EXPECT_TRUE(run.output_untouched_from(n)) << "bytes past the decoded ones are written";
    }

    // The output is a prefix of ref followed by untouched bytes.
    static void expect_partial_output(const DecodeRun& run)
    {
        const auto [r, o] = std::mismatch(ref->begin(), ref->end(), run.output.begin(), run.output.end());
        EXPECT_TRUE(run.output_untouched_from(static_cast<std::size_t>(o - run.output.begin())))
            << "wrong byte written at " << (o - run.output.begin());
    }

    static std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> s, std::uint64_t size)
    {
        put_size_field(s, size);
        return s;
    }

    static std::uint64_t size_field(const std::vector<std::uint8_t>& s)
    {
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = size << 8 | s.at(size_offset + static_cast<std::size_t>(i));
        return size;
    }

    static inline const std::vector<std::uint8_t>* sdk;     // lzma_alone: size, no end marker
    static inline const std::vector<std::uint8_t>* sdk_eos; // lzma_alone -eos: all-ones size, end marker
    static inline const std::vector<std::uint8_t>* xz;      // xz: all-ones size, end marker
    static inline const std::vector<std::uint8_t>* ref;     // the input, as xz decodes the streams
};

TEST_F(DecodeRealStreams, ReferencesAreWholeStreams)
{
    ASSERT_EQ(ref->size(), corpus_size);
    EXPECT_EQ(test_data("corpus.bin"), *ref);
    EXPECT_EQ(test_data("xz.ref"), *ref) << "both encoders compressed the same input";
    EXPECT_EQ((*sdk)[0], 0x6D) << "lc 1, lp 2, pb 2";
    for (const Bytes* s : {sdk, sdk_eos, xz, &builder()})
        EXPECT_EQ(xz_decode(*s), *ref);
}

// Every form of real stream boots; the marker streams with the true size
// patched into their header end with the end marker right at the size.
TEST_F(DecodeRealStreams, EveryRealStreamDecodesToTheReference)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::uint64_t size_field;
    };
    const Case cases[] = {
        {"image builder: size, no end marker", builder(), corpus_size},
        {"lzma_alone: size, no end marker", *sdk, corpus_size},
        {"lzma_alone -eos: all ones, end marker", *sdk_eos, no_size},
        {"xz: all ones, end marker", *xz, no_size},
        {"lzma_alone -eos with its size: size and end marker", with_size(*sdk_eos, corpus_size), corpus_size},
        {"xz with its size: size and end marker", with_size(*xz, corpus_size), corpus_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(size_field(c.stream), c.size_field);
        const DecodeRun run = decode(c.stream, window);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.kernel_length, corpus_size);
        expect_output(run, corpus_size);
        EXPECT_TRUE(run.probs_at_workspace);
        EXPECT_EQ(run.cells.size(), 7'990u) << "lc + lp is 3 in every stream";
        EXPECT_TRUE(std::all_of(run.cells.begin(), run.cells.end(), [](std::uint32_t v) {
            return v > 0 && v < 2048;
        })) << "every cell is a 32-bit probability";
    }
}

// The streams without an end marker need their size: with the all-ones
// field nothing ends them within the window.
TEST_F(DecodeRealStreams, StreamWithoutEndMarkerNeedsItsSize)
{
    for (const Bytes* s : {sdk, &builder()}) {
        const DecodeRun run = decode(with_size(*s, no_size), window);
        EXPECT_FALSE(run.ok);
        expect_partial_output(run);
    }
}

TEST_F(DecodeRealStreams, TruncatedStreamIsADataError)
{
    for (const auto* s : {sdk, xz}) {
        for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{21},
                                std::size_t{1000}, s->size() / 2}) {
            std::vector<std::uint8_t> t(s->begin(), s->end() - static_cast<std::ptrdiff_t>(cut));
            const DecodeRun run = decode(t, window);
            EXPECT_FALSE(run.ok) << "cut " << cut;
            expect_partial_output(run);
        }
    }
}

// A recorded size below the stream's content: the range coder is not
// finished there and no end marker follows, so the stream is refused after
// that many bytes are written (xz refuses it too).
TEST_F(DecodeRealStreams, RecordedSizeBelowTheContentIsADataError)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::uint32_t size;
    };
    std::vector<Case> cases;
    for (std::uint32_t size : {1u, 1000u, 54'321u, corpus_size - 1}) {
        cases.push_back({"lzma_alone", with_size(*sdk, size), size});
        cases.push_back({"xz", with_size(*xz, size), size});
    }
    // The first 1000 bytes need only the front of the stream: the end test
    // still fails on what follows them.
    std::vector<std::uint8_t> front = with_size(*sdk, 1000);
    front.resize(front.size() / 4);
    cases.push_back({"lzma_alone, cut to a quarter", front, 1000});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", size " + std::to_string(c.size));
        const DecodeRun run = decode(c.stream, window);
        EXPECT_FALSE(run.ok);
        expect_output(run, c.size);
        if (c.size == 1000) {
            EXPECT_TRUE(xz_decode(c.stream).empty()) << "xz takes it";
        }
    }
}

// A recorded size above the content of a marker stream: its end marker
// comes first, and the rest of the kernel would be whatever the window held.
TEST_F(DecodeRealStreams, EndMarkerBeforeTheRecordedSizeIsADataError)
{
    for (std::uint32_t size : {corpus_size + 1, corpus_size + 4096, window}) {
        SCOPED_TRACE(size);
        for (const auto* s : {sdk_eos, xz}) {
            const auto stream = with_size(*s, size);
            const DecodeRun run = decode(stream, window);
            EXPECT_FALSE(run.ok);
            expect_output(run, corpus_size);
            if (size == corpus_size + 1) {
                EXPECT_TRUE(xz_decode(stream).empty()) << "xz takes it";
            }
        }
    }
}

TEST_F(DecodeRealStreams, DictionarySizePlaysNoPart)
{
    for (std::uint32_t dict : {0u, 1u, 4096u, 0xFFFFFFFFu}) {
        std::vector<std::uint8_t> s = *sdk;
        put_le32(s, dictionary_offset, dict);
        const DecodeRun run = decode(s, window);
        EXPECT_TRUE(run.ok) << dict;
        expect_output(run, corpus_size);
    }
}

TEST_F(DecodeRealStreams, XzStreamWithoutSizeNeedsItsEndMarkerWithinTheWindow)
{
    const DecodeRun exact = decode(*xz, corpus_size);
    EXPECT_TRUE(exact.ok) << "end marker right at the window's end";
    EXPECT_EQ(exact.kernel_length, corpus_size);
    expect_output(exact, corpus_size);

    for (std::uint32_t w : {corpus_size - 1, corpus_size / 2, 1u}) {
        const DecodeRun run = decode(*xz, w);
        EXPECT_FALSE(run.ok) << "window " << w;
        expect_partial_output(run);
    }
}

// Size fields that the loader refuses without decoding: no output byte, no
// cell and not the cells pointer word is written.
TEST_F(DecodeRealStreams, SizeFieldsRefusedBeforeDecoding)
{
    struct Case {
        const char* what;
        std::uint64_t size_field;
    };
    const Case cases[] = {
        {"size 0", 0},
        {"one byte above the window", window + 1},
        {"2^31", 0x80000000},
        {"largest 32-bit size but one", 0xFFFFFFFE},
        {"low half all ones, high half 0", 0xFFFFFFFF},
        {"2^32 plus the true size", 0x100000000 + corpus_size},
        {"high half all ones, low half the true size", 0xFFFFFFFF00000000 | corpus_size},
        {"high bit and the true size", 0x8000000000000000 | corpus_size},
        {"all ones but the lowest bit", 0xFFFFFFFFFFFFFFFE},
        {"all ones but the high half's lowest bit", 0xFFFFFFFEFFFFFFFF},
    };
    for (const auto* s : {sdk, xz}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const DecodeRun run = decode(with_size(*s, c.size_field), window);
            EXPECT_FALSE(run.ok);
            EXPECT_EQ(run.size_high, static_cast<std::uint32_t>(c.size_field >> 32));
            EXPECT_TRUE(run.refused_before_decoding());
        }
    }
}

TEST_F(DecodeRealStreams, KernelSizeEqualToTheWindowFits)
{
    const DecodeRun run = decode(*sdk, corpus_size);
    EXPECT_TRUE(run.ok);
    expect_output(run, corpus_size);
}

// Every single-bit flip in the last 64 bytes: the loader refuses each one
// that xz refuses, and one that xz takes decodes to what xz decodes.
class DecodeRealStreamFlips : public DecodeRealStreams, public ::testing::WithParamInterface<const char*> {};

TEST_P(DecodeRealStreamFlips, LoaderRefusesWhatXzRefuses)
{
    const std::vector<std::uint8_t> good = test_data(GetParam());
    ASSERT_GT(good.size(), 64u + 13u);
    for (std::size_t at = good.size() - 64; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::uint8_t> s = good;
            s[at] ^= static_cast<std::uint8_t>(1u << bit);
            const std::vector<std::uint8_t> by_xz = xz_decode(s);
            const DecodeRun run = decode(s, window);
            if (by_xz.empty()) {
                EXPECT_FALSE(run.ok) << "xz refuses bit " << bit << " of byte " << at << " flipped";
            } else {
                ASSERT_TRUE(run.ok) << "xz takes bit " << bit << " of byte " << at << " flipped";
                EXPECT_EQ(run.kernel_length, by_xz.size());
                EXPECT_TRUE(std::equal(by_xz.begin(), by_xz.end(), run.output.begin()));
            }
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Streams, DecodeRealStreamFlips, ::testing::Values("sdk.lzma", "xz.lzma"),
                         [](const auto& info) {
                             const std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });
// clang-format on

} // namespace
