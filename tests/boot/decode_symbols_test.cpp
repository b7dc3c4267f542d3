// The decoding step over streams made symbol by symbol with the test
// encoder: every cause of a data error, the end marker, copies cut at the
// kernel size, and the decoder workspace.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot_test_support.h"
#include "lzma_test_encoder.h"
#include "marlune/constants.h"

namespace {

using boot_test::decode;
using boot_test::DecodeRun;
using lzma_test::SymbolEncoder;

constexpr std::uint32_t window = 64 * 1024;
constexpr std::uint64_t no_size = 0xFFFFFFFFFFFFFFFF;

std::vector<std::uint8_t> alone(const SymbolEncoder& e, std::uint64_t size,
                                const std::vector<std::uint8_t>& raw)
{
    return lzma_test::alone_stream(e.properties(), 1u << 16, size, raw);
}

bool untouched_from(const DecodeRun& run, std::size_t n)
{
    return std::all_of(run.output.begin() + n, run.output.end(),
                       [](std::uint8_t b) { return b == DecodeRun::output_fill; });
}

bool output_is(const DecodeRun& run, const std::vector<std::uint8_t>& bytes)
{
    return std::equal(bytes.begin(), bytes.end(), run.output.begin()) && untouched_from(run, bytes.size());
}

// Symbols of every kind: literals (plain and after a match), matches with
// distances of every slot class (direct slots, reverse-tree footers, direct
// bits with the align bits) and lengths from every length class,
// repeats of each of the four distances, short repeats.
void mixed_symbols(SymbolEncoder& e)
{
    e.literals("The Marlune kernel loader decodes the kernel. ");
    e.match(40, 2);
    e.match(12, 9);
    e.literal('X');
    e.match(20, 17);
    e.match(60, 273);
    e.rep(0, 3);
    e.literals("abc");
    e.rep(1, 5);
    e.rep(2, 30);
    e.rep(3, 12);
    e.short_rep();
    e.short_rep();
    for (int i = 0; i < 200; ++i)
        e.literal(static_cast<std::uint8_t>(i * 37));
    e.match(300, 40);
    for (std::uint32_t i = 0; i < 20; ++i)
        e.match(200 + 13 * i, 273);
    e.match(5000, 6);
    e.match(600, 100);
    e.literal(0);
}

class DecodeSymbols : public ::testing::Test {
protected:
    void SetUp() override { boot_words = {}; }
};

TEST_F(DecodeSymbols, EncoderStreamsDecodeLikeXzDecodesThem)
{
    SymbolEncoder sized(1, 2, 2);
    mixed_symbols(sized);
    const auto s = alone(sized, sized.decoded().size(), sized.finish());
    EXPECT_EQ(boot_test::xz_decode(s), sized.decoded());
    const DecodeRun run = decode(s, window);
    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(output_is(run, sized.decoded()));

    SymbolEncoder marked(0, 0, 0);
    mixed_symbols(marked);
    marked.end_marker();
    const auto m = alone(marked, no_size, marked.finish());
    EXPECT_EQ(boot_test::xz_decode(m), marked.decoded());
    const DecodeRun run_m = decode(m, window);
    EXPECT_TRUE(run_m.ok);
    EXPECT_EQ(run_m.kernel_length, marked.decoded().size());
    EXPECT_TRUE(output_is(run_m, marked.decoded()));
}

TEST_F(DecodeSymbols, FirstSymbolOtherThanALiteralIsADataError)
{
    const std::pair<const char*, std::function<void(SymbolEncoder&)>> cases[] = {
        {"match", [](SymbolEncoder& e) { e.match(1, 2); }},
        {"long match", [](SymbolEncoder& e) { e.match(1000, 273); }},
        {"repeat 0", [](SymbolEncoder& e) { e.rep(0, 2); }},
        {"repeat 1", [](SymbolEncoder& e) { e.rep(1, 4); }},
        {"repeat 3", [](SymbolEncoder& e) { e.rep(3, 20); }},
        {"short repeat", [](SymbolEncoder& e) { e.short_rep(); }},
    };
    for (const auto& [what, symbol] : cases) {
        SymbolEncoder e(1, 2, 2);
        symbol(e);
        e.literals("after");
        const DecodeRun run = decode(alone(e, 100, e.finish()), window);
        EXPECT_FALSE(run.ok) << what;
        EXPECT_TRUE(untouched_from(run, 0)) << what << ": no byte written";
    }
}

TEST_F(DecodeSymbols, MatchMayReachBackToTheFirstByteButNoFurther)
{
    for (std::uint32_t n : {1u, 2u, 10u, 300u}) {
        SymbolEncoder ok(1, 2, 2);
        for (std::uint32_t i = 0; i < n; ++i)
            ok.literal(static_cast<std::uint8_t>('a' + i % 26));
        ok.match(n, 5);
        const DecodeRun run = decode(alone(ok, ok.decoded().size(), ok.finish()), window);
        EXPECT_TRUE(run.ok) << "distance " << n << " at position " << n;
        EXPECT_TRUE(output_is(run, ok.decoded()));

        SymbolEncoder bad(1, 2, 2);
        for (std::uint32_t i = 0; i < n; ++i)
            bad.literal(static_cast<std::uint8_t>('a' + i % 26));
        const std::vector<std::uint8_t> before = bad.decoded();
        bad.match(n + 1, 5);
        const DecodeRun run_bad = decode(alone(bad, n + 5, bad.finish()), window);
        EXPECT_FALSE(run_bad.ok) << "distance " << n + 1 << " at position " << n;
        EXPECT_TRUE(output_is(run_bad, before)) << "nothing of the bad match is copied";
    }
}

TEST_F(DecodeSymbols, FewerThanFiveInputBytesIsADataError)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("abc");
    const std::vector<std::uint8_t> raw = e.finish();
    for (std::uint32_t size : {0u, 3u}) {
        for (std::size_t len = 0; len < 5; ++len) {
            const DecodeRun run = decode(alone(e, size, {raw.begin(), raw.begin() + len}), window);
            EXPECT_FALSE(run.ok) << len << " bytes, kernel size " << size;
            EXPECT_TRUE(untouched_from(run, 0));
        }
    }
    const DecodeRun five = decode(alone(e, 0, {raw.begin(), raw.begin() + 5}), window);
    EXPECT_TRUE(five.ok) << "kernel size 0 decodes no symbol";
    EXPECT_TRUE(untouched_from(five, 0));
}

TEST_F(DecodeSymbols, InputRunningOutBeforeTheStopIsADataError)
{
    SymbolEncoder e(1, 2, 2);
    mixed_symbols(e);
    const std::vector<std::uint8_t> raw = e.finish();
    ASSERT_EQ(raw.size(), e.decoder_input());
    for (std::size_t len = 5; len < raw.size(); ++len) {
        const DecodeRun run = decode(alone(e, e.decoded().size(), {raw.begin(), raw.begin() + len}), window);
        ASSERT_FALSE(run.ok) << "input cut to " << len << " of " << raw.size() << " bytes";
        const auto written = std::mismatch(e.decoded().begin(), e.decoded().end(), run.output.begin());
        ASSERT_TRUE(untouched_from(run, written.second - run.output.begin()))
            << "the bytes written so far are the stream's";
    }
    EXPECT_TRUE(decode(alone(e, e.decoded().size(), raw), window).ok);
}

// The range decoder's last normalisation takes one more byte when the range
// has fallen below 2^24 with the last symbol; without it the stream fails
// even though every kernel byte could be decoded.
TEST_F(DecodeSymbols, FinalNormalisationNeedsItsByte)
{
    for (bool final_normalisation : {true, false}) {
        SymbolEncoder e(1, 2, 2);
        e.literals("Marlune");
        for (int i = 0; e.final_normalisation() != final_normalisation; ++i) {
            ASSERT_LT(i, 1000);
            e.literal(static_cast<std::uint8_t>('a' + i % 26));
        }
        const std::size_t needed = e.decoder_input();
        const std::uint32_t size = static_cast<std::uint32_t>(e.decoded().size());
        const std::vector<std::uint8_t> raw = e.finish();
        ASSERT_GE(raw.size(), needed);

        const DecodeRun whole = decode(alone(e, size, {raw.begin(), raw.begin() + needed}), window);
        EXPECT_TRUE(whole.ok) << final_normalisation;
        EXPECT_TRUE(output_is(whole, e.decoded()));

        const DecodeRun cut = decode(alone(e, size, {raw.begin(), raw.begin() + needed - 1}), window);
        EXPECT_FALSE(cut.ok) << final_normalisation;
        const auto written = std::mismatch(e.decoded().begin(), e.decoded().end(), cut.output.begin());
        EXPECT_TRUE(untouched_from(cut, written.second - cut.output.begin()));
    }
}

TEST_F(DecodeSymbols, EndMarkerAtPositionZeroWritesNothing)
{
    SymbolEncoder e(1, 2, 2);
    e.end_marker();
    const std::vector<std::uint8_t> raw = e.finish();
    for (std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{window}, no_size}) {
        const DecodeRun run = decode(alone(e, size, raw), window);
        EXPECT_TRUE(run.ok) << size;
        EXPECT_TRUE(untouched_from(run, 0)) << size;
        EXPECT_EQ(run.kernel_length, size == no_size ? 0 : size);
    }
}

TEST_F(DecodeSymbols, EndMarkerBeforeTheKernelSizeEndsDecoding)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("hello, ");
    e.match(7, 14);
    e.end_marker();
    std::vector<std::uint8_t> raw = e.finish();
    raw.insert(raw.end(), 7, 0xEE); // padding behind the stream is never read
    const DecodeRun run = decode(alone(e, 500, raw), window);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.kernel_length, 500u) << "the kernel is as long as its header says";
    EXPECT_TRUE(output_is(run, e.decoded()));
}

// Without a size in the header only the end marker ends the kernel: data
// that fills the window exactly and then simply stops is no kernel.
TEST_F(DecodeSymbols, NoSizeAndNoEndMarkerIsADataError)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("a kernel without its end marker");
    const std::uint32_t n = static_cast<std::uint32_t>(e.decoded().size());
    const auto s = alone(e, no_size, e.finish());
    for (std::uint32_t w : {n, n + 1, n - 1})
        EXPECT_FALSE(decode(s, w).ok) << "window " << w << " for " << n << " bytes";
}

TEST_F(DecodeSymbols, CopyPastTheKernelSizeIsCut)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("abcdef");
    e.match(6, 200);
    e.literals("tail");
    for (std::uint32_t size : {7u, 50u, 205u}) {
        SymbolEncoder copy = e;
        const DecodeRun run = decode(alone(copy, size, copy.finish()), window);
        EXPECT_TRUE(run.ok) << size;
        EXPECT_TRUE(
            output_is(run, std::vector<std::uint8_t>(e.decoded().begin(), e.decoded().begin() + size)));
    }
}

// One literal touches 9 cells; every other cell still holds its initial
// value, and the workspace ends at a guard page.
TEST_F(DecodeSymbols, WorkspaceHoldsExactlyTheCellsEachAtOneHalf)
{
    struct Case {
        unsigned lc, lp, pb;
        std::uint32_t cells;
    };
    for (const Case& c :
         {Case{0, 0, 0, 2'614}, Case{1, 2, 2, 7'990}, Case{0, 0, 4, 2'614}, Case{8, 4, 4, 3'147'574}}) {
        SymbolEncoder e(c.lc, c.lp, c.pb);
        e.literals("x");
        const DecodeRun run = decode(alone(e, 1, e.finish()), window);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.cells.size(), c.cells) << "lc " << c.lc << " lp " << c.lp;
        EXPECT_EQ(std::count(run.cells.begin(), run.cells.end(), MARLUNE_LZMA_CELL_INIT), c.cells - 9);
        EXPECT_TRUE(std::all_of(run.cells.begin(), run.cells.end(),
                                [](std::uint32_t v) { return v > 0 && v < 2048; }));
    }
}

// Literals after bytes with every high bit pattern at every position class
// reach the last literal coder of the largest workspace.
TEST_F(DecodeSymbols, LargestPropertiesDecode)
{
    for (unsigned pb : {0u, 4u}) {
        SymbolEncoder e(8, 4, pb);
        for (int i = 0; i < 600; ++i)
            e.literal(static_cast<std::uint8_t>(i % 3 == 0 ? 0xFF : i * 7));
        e.match(16, 30);
        e.rep(0, 8);
        const auto s = alone(e, e.decoded().size(), e.finish());
        ASSERT_EQ(s[0], pb == 0 ? 44 : 224) << "properties byte";
        const DecodeRun run = decode(s, window);
        EXPECT_TRUE(run.ok);
        EXPECT_TRUE(output_is(run, e.decoded()));
    }
}

// Malformed streams that the LZMA SDK's decoder refuses although the loader
// could do without the test.
TEST_F(DecodeSymbols, SdkDecoderStrictness)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("strict");
    e.end_marker();
    const std::vector<std::uint8_t> raw = e.finish();
    ASSERT_EQ(raw[0], 0);
    ASSERT_TRUE(decode(alone(e, no_size, raw), window).ok);

    std::vector<std::uint8_t> first = raw;
    first[0] = 0x01; // the range decoder's first byte, always 0 from an encoder
    EXPECT_FALSE(decode(alone(e, 100, first), window).ok);

    std::vector<std::uint8_t> last = raw;
    last.back() ^= 0x01; // the range coder no longer closes at zero after the end marker
    EXPECT_FALSE(decode(alone(e, no_size, last), window).ok);

    SymbolEncoder more(1, 2, 2);
    more.literals("strict");
    more.end_marker();
    more.literals("symbols behind the end marker");
    EXPECT_FALSE(decode(alone(more, no_size, more.finish()), window).ok);
}

} // namespace
