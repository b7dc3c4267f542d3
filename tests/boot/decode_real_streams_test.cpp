// The decoding step over real streams: one from the LZMA SDK's encoder (size
// in the header, no end marker) and one from xz (all-ones size, end marker),
// each checked byte for byte against xz's decoding of it.
#include <algorithm>

#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot_test_support.h"
#include "marlune/constants.h"

namespace {

using boot_test::decode;
using boot_test::DecodeRun;
using boot_test::put_le32;
using boot_test::test_data;

constexpr std::uint32_t window = 256 * 1024;
constexpr std::size_t size_offset = 5;
constexpr std::size_t dictionary_offset = 1;

class DecodeRealStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sdk = new std::vector<std::uint8_t>(test_data("sdk.lzma"));
        sdk_ref = new std::vector<std::uint8_t>(test_data("sdk.ref"));
        xz = new std::vector<std::uint8_t>(test_data("xz.lzma"));
        xz_ref = new std::vector<std::uint8_t>(test_data("xz.ref"));
    }
    static void TearDownTestSuite()
    {
        delete sdk;
        delete sdk_ref;
        delete xz;
        delete xz_ref;
    }
    void SetUp() override { boot_words = {}; }

    // The output holds ref's first n bytes and the preset fill after them.
    static void expect_output(const DecodeRun& run, const std::vector<std::uint8_t>& ref, std::size_t n)
    {
        ASSERT_LE(n, run.output.size());
        EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + n, run.output.begin()));
        EXPECT_TRUE(std::all_of(run.output.begin() + n, run.output.end(), [](std::uint8_t b) {
            return b == DecodeRun::output_fill;
        })) << "bytes past the decoded ones are written";
    }

    // The output is a prefix of ref followed by untouched bytes.
    static void expect_partial_output(const DecodeRun& run, const std::vector<std::uint8_t>& ref)
    {
        const auto [r, o] = std::mismatch(ref.begin(), ref.end(), run.output.begin());
        EXPECT_TRUE(
            std::all_of(o, run.output.end(), [](std::uint8_t b) { return b == DecodeRun::output_fill; }))
            << "wrong byte written at " << (o - run.output.begin());
    }

    static std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> s, std::uint32_t size)
    {
        put_le32(s, size_offset, size);
        return s;
    }

    static inline std::vector<std::uint8_t>* sdk;
    static inline std::vector<std::uint8_t>* sdk_ref;
    static inline std::vector<std::uint8_t>* xz;
    static inline std::vector<std::uint8_t>* xz_ref;
};

TEST_F(DecodeRealStreams, ReferencesAreWholeStreams)
{
    ASSERT_EQ(sdk_ref->size(), 200'000u);
    ASSERT_EQ(*sdk_ref, *xz_ref) << "both encoders compressed the same input";
    EXPECT_EQ((*sdk)[0], 0x6D) << "lc 1, lp 2, pb 2";
}

TEST_F(DecodeRealStreams, SdkStreamDecodesToTheReference)
{
    const DecodeRun run = decode(*sdk, window);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(boot_words.kernel_size, sdk_ref->size());
    EXPECT_EQ(run.kernel_length, sdk_ref->size());
    expect_output(run, *sdk_ref, sdk_ref->size());
    EXPECT_TRUE(run.probs_at_workspace);
    EXPECT_EQ(run.cells.size(), 7'990u);
    EXPECT_TRUE(std::all_of(run.cells.begin(), run.cells.end(), [](std::uint32_t c) {
        return c > 0 && c < 2048;
    })) << "every cell is a 32-bit probability";
}

TEST_F(DecodeRealStreams, TruncatedSdkStreamIsADataError)
{
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{21},
                            std::size_t{1000}, sdk->size() / 2}) {
        std::vector<std::uint8_t> s(sdk->begin(), sdk->end() - cut);
        const DecodeRun run = decode(s, window);
        EXPECT_FALSE(run.ok) << "cut " << cut;
        expect_partial_output(run, *sdk_ref);
    }
}

TEST_F(DecodeRealStreams, KernelSizeBelowTheContentWritesExactlyThatMany)
{
    for (std::uint32_t size : {0u, 1u, 1000u, 54'321u, 199'999u}) {
        const DecodeRun run = decode(with_size(*sdk, size), window);
        EXPECT_TRUE(run.ok) << size;
        EXPECT_EQ(run.kernel_length, size);
        expect_output(run, *sdk_ref, size);
    }
}

TEST_F(DecodeRealStreams, InputPastTheKernelSizeIsNotNeeded)
{
    // The first 1000 bytes need only the front of the stream.
    std::vector<std::uint8_t> s = with_size(*sdk, 1000);
    s.resize(s.size() / 4);
    const DecodeRun run = decode(s, window);
    EXPECT_TRUE(run.ok);
    expect_output(run, *sdk_ref, 1000);
}

TEST_F(DecodeRealStreams, DictionarySizePlaysNoPart)
{
    for (std::uint32_t dict : {0u, 1u, 4096u, 0xFFFFFFFFu}) {
        std::vector<std::uint8_t> s = *sdk;
        put_le32(s, dictionary_offset, dict);
        const DecodeRun run = decode(s, window);
        EXPECT_TRUE(run.ok) << dict;
        expect_output(run, *sdk_ref, sdk_ref->size());
    }
}

TEST_F(DecodeRealStreams, XzStreamWithoutSizeDecodesUpToItsEndMarker)
{
    const DecodeRun run = decode(*xz, window);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(boot_words.kernel_size, MARLUNE_LZMA_SIZE_UNKNOWN);
    EXPECT_EQ(run.kernel_length, xz_ref->size()) << "the kernel is the bytes decoded";
    expect_output(run, *xz_ref, xz_ref->size());
}

TEST_F(DecodeRealStreams, XzStreamWithoutSizeNeedsItsEndMarkerWithinTheWindow)
{
    const std::uint32_t n = static_cast<std::uint32_t>(xz_ref->size());
    const DecodeRun exact = decode(*xz, n);
    EXPECT_TRUE(exact.ok) << "end marker right at the window's end";
    EXPECT_EQ(exact.kernel_length, n);
    expect_output(exact, *xz_ref, n);

    for (std::uint32_t w : {n - 1, n / 2, 1u}) {
        const DecodeRun run = decode(*xz, w);
        EXPECT_FALSE(run.ok) << "window " << w;
        expect_partial_output(run, *xz_ref);
    }
}

TEST_F(DecodeRealStreams, XzStreamWithARecordedSizeStopsThere)
{
    for (std::uint32_t size : {200'000u, 777u}) {
        const DecodeRun run = decode(with_size(*xz, size), window);
        EXPECT_TRUE(run.ok) << size;
        EXPECT_EQ(run.kernel_length, size);
        expect_output(run, *xz_ref, size);
    }
}

TEST_F(DecodeRealStreams, KernelSizeAboveTheWindowIsRefusedBeforeDecoding)
{
    for (std::uint32_t size : {window + 1, 0x80000000u, 0xFFFFFFFEu}) {
        const DecodeRun run = decode(with_size(*sdk, size), window);
        EXPECT_FALSE(run.ok) << size;
        EXPECT_FALSE(run.probs_at_workspace);
        expect_output(run, *sdk_ref, 0);
        EXPECT_TRUE(std::all_of(run.cells.begin(), run.cells.end(),
                                [](std::uint32_t c) { return c == DecodeRun::cell_fill; }));
    }
}

TEST_F(DecodeRealStreams, KernelSizeEqualToTheWindowFits)
{
    const std::uint32_t n = static_cast<std::uint32_t>(sdk_ref->size());
    const DecodeRun run = decode(*sdk, n);
    EXPECT_TRUE(run.ok);
    expect_output(run, *sdk_ref, n);
}

} // namespace
