// The decoding step over streams made symbol by symbol with the test
// encoder: every cause of a data error, where the data may end against the
// recorded size (end marker, range coder finished, a copy running past),
// size fields refused before decoding, the end rules of lzma_decode itself,
// and the decoder workspace and its room.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot/lzma_decode.h"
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
    for (std::uint64_t size : {std::uint64_t{3}, no_size}) {
        for (std::size_t len = 0; len < 5; ++len) {
            const DecodeRun run = decode(alone(e, size, {raw.begin(), raw.begin() + len}), window);
            EXPECT_FALSE(run.ok) << len << " bytes, size field " << size;
            EXPECT_TRUE(untouched_from(run, 0));
        }
    }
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

// An end marker as the first symbol is no kernel, whatever the size field
// says: a size of 0 is refused before decoding, any other recorded size is
// not reached, and without a size 0 bytes are decoded.
TEST_F(DecodeSymbols, EndMarkerBeforeAnyByteIsNoKernel)
{
    SymbolEncoder e(1, 2, 2);
    e.end_marker();
    const std::vector<std::uint8_t> raw = e.finish();
    for (std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{window}, no_size}) {
        const DecodeRun run = decode(alone(e, size, raw), window);
        EXPECT_FALSE(run.ok) << size;
        EXPECT_TRUE(untouched_from(run, 0)) << size;
        EXPECT_EQ(run.probs_at_workspace, size != 0) << size << ": decoded, or refused before";
    }
}

// Where the data ends against a recorded size, each case judged as xz
// judges it: an end marker before the size, at it, after it; the range
// coder finished at the size or not; a match running on past the size.
// The bytes up to the size (or to the end marker) are written in every case.
TEST_F(DecodeSymbols, EndAgainstTheRecordedSize)
{
    SymbolEncoder marked(1, 2, 2);
    marked.literals("hello, ");
    marked.match(7, 14);
    marked.literal('!');
    const std::uint32_t n = static_cast<std::uint32_t>(marked.decoded().size()); // 22
    SymbolEncoder plain = marked;
    marked.end_marker();
    std::vector<std::uint8_t> marked_raw = marked.finish();
    const std::vector<std::uint8_t> plain_raw = plain.finish();
    std::vector<std::uint8_t> padded = marked_raw;
    padded.insert(padded.end(), 7, 0xEE); // bytes behind the stream are never read

    SymbolEncoder copy(1, 2, 2);
    copy.literals("abcdef");
    copy.match(6, 200);
    copy.literals("tail");
    const std::vector<std::uint8_t> copy_raw = copy.finish();

    struct Case {
        const char* what;
        const SymbolEncoder& e;
        const std::vector<std::uint8_t>& raw;
        std::uint32_t size;
        bool ok;
        bool as_xz = true; // xz refuses bytes behind a stream; the loader does not read them
    };
    const Case cases[] = {
        {"end marker 1 byte before the size", marked, marked_raw, n + 1, false},
        {"end marker 478 bytes before the size", marked, marked_raw, 500, false},
        {"end marker at the size", marked, marked_raw, n, true},
        {"end marker at the size, padding behind", marked, padded, n, true, false},
        {"end marker after the size: a literal there", marked, marked_raw, n - 1, false},
        {"end marker after the size: inside a match", marked, marked_raw, n - 5, false},
        {"range coder finished at the size", plain, plain_raw, n, true},
        {"range coder not finished: a literal follows", plain, plain_raw, n - 1, false},
        {"input runs out before the size", plain, plain_raw, n + 1, false},
        {"a match runs 1 byte past the size", copy, copy_raw, 205, false},
        {"a match runs far past the size", copy, copy_raw, 7, false},
        {"a match runs past the size", copy, copy_raw, 50, false},
        {"the match ends at the size, a literal follows", copy, copy_raw, 206, false},
        {"everything", copy, copy_raw, 210, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = alone(c.e, c.size, c.raw);
        const DecodeRun run = decode(s, window);
        EXPECT_EQ(run.ok, c.ok);
        if (c.as_xz) {
            EXPECT_EQ(!boot_test::xz_decode(s).empty(), c.ok) << "xz judges it otherwise";
        }
        const std::vector<std::uint8_t>& all = c.e.decoded();
        const std::size_t written = std::min<std::size_t>(c.size, all.size());
        EXPECT_TRUE(output_is(run, {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(written)}));
        if (c.ok) {
            EXPECT_EQ(run.kernel_length, c.size);
        }
    }
}

// At the recorded size the range decoder's code is 0 only because the
// encoder's flush made it so: damage to the last byte it reads leaves every
// kernel byte decoded and the stream refused.
TEST_F(DecodeSymbols, RangeCoderNotFinishedAtTheSizeIsADataError)
{
    SymbolEncoder e(1, 2, 2);
    mixed_symbols(e);
    const std::size_t needed = e.decoder_input();
    std::vector<std::uint8_t> raw = e.finish();
    raw.resize(needed);
    const std::uint32_t size = static_cast<std::uint32_t>(e.decoded().size());
    ASSERT_TRUE(decode(alone(e, size, raw), window).ok);
    for (std::uint8_t flip :
         {std::uint8_t{0x01}, std::uint8_t{0x02}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(int(flip));
        std::vector<std::uint8_t> damaged = raw;
        damaged.back() ^= flip;
        const auto s = alone(e, size, damaged);
        EXPECT_TRUE(boot_test::xz_decode(s).empty()) << "xz takes it";
        const DecodeRun run = decode(s, window);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(output_is(run, e.decoded())) << "the kernel bytes are all decoded";
    }
}

// Size fields that record no kernel the window can hold, on a stream whose
// content would decode: refused before any byte or cell is written.
TEST_F(DecodeSymbols, SizeFieldsRefusedBeforeDecoding)
{
    SymbolEncoder e(1, 2, 2);
    e.literals("abc");
    SymbolEncoder marked = e;
    marked.end_marker();
    const std::vector<std::uint8_t> raw = e.finish();
    const std::vector<std::uint8_t> marked_raw = marked.finish();
    const std::uint64_t fields[] = {
        0,                  // an empty kernel
        window + 1,         // beyond the window
        0xFFFFFFFF,         // low half all ones with a high half of 0: 4,294,967,295
        0x100000003,        // high half set, low half the true size
        0xFFFFFFFF00000003, // high half all ones, low half the true size
        0xFFFFFFFFFFFFFFFE, // all ones but one bit
        0x7FFFFFFFFFFFFFFF, // all ones but the top bit
    };
    for (std::uint64_t field : fields) {
        SCOPED_TRACE(field);
        for (const auto& s : {alone(e, field, raw), alone(marked, field, marked_raw),
                              alone(e, field, {raw.begin(), raw.begin() + 5})}) {
            const DecodeRun run = decode(s, window);
            EXPECT_FALSE(run.ok);
            EXPECT_TRUE(run.refused_before_decoding());
        }
    }
}

// lzma_decode's own end rules over the two endings of one kernel, for output
// bounds below, at and above its length.
TEST_F(DecodeSymbols, LzmaDecodeEndRules)
{
    SymbolEncoder plain(0, 0, 0);
    plain.literals("end rules");
    plain.match(4, 6);
    plain.literal('.');
    SymbolEncoder marked = plain;
    marked.end_marker();
    const std::vector<std::uint8_t> plain_raw = plain.finish();
    const std::vector<std::uint8_t> marked_raw = marked.finish();
    const std::uint32_t n = static_cast<std::uint32_t>(plain.decoded().size());

    struct Case {
        const char* what;
        const std::vector<std::uint8_t>& raw;
        LzmaEnd end;
        std::uint32_t out_size;
        bool ok;
        std::uint32_t produced; // on success
    };
    const Case cases[] = {
        {"size, no marker, exact", plain_raw, LzmaEnd::size, n, true, n},
        {"size, no marker, short", plain_raw, LzmaEnd::size, n - 1, false, 0},
        {"size, no marker, long", plain_raw, LzmaEnd::size, n + 1, false, 0},
        {"size, marker, exact", marked_raw, LzmaEnd::size, n, true, n},
        {"size, marker, short", marked_raw, LzmaEnd::size, n - 1, false, 0},
        {"size, marker, long", marked_raw, LzmaEnd::size, n + 1, false, 0},
        {"marker, marker, exact", marked_raw, LzmaEnd::marker, n, true, n},
        {"marker, marker, long", marked_raw, LzmaEnd::marker, n + 1000, true, n},
        {"marker, marker, short", marked_raw, LzmaEnd::marker, n - 1, false, 0},
        {"marker, no marker, exact", plain_raw, LzmaEnd::marker, n, false, 0},
        {"marker, no marker, long", plain_raw, LzmaEnd::marker, n + 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> cells(boot_test::cell_count(0, 0));
        std::vector<std::uint8_t> out(c.out_size, 0xA5);
        const LzmaDecoderState state{0, 0, 0, cells.data()};
        std::uint32_t produced = 0xFFFFFFFF;
        const LzmaResult r = lzma_decode(state, c.raw.data(), static_cast<std::uint32_t>(c.raw.size()),
                                         out.data(), c.out_size, c.end, &produced);
        EXPECT_EQ(r == LzmaResult::ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(produced, c.produced);
        }
        EXPECT_LE(produced, std::min(n, c.out_size)) << "bytes written so far";
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + produced, plain.decoded().begin()));
    }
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

// The decoding step refuses cells that need more room than the workspace
// has, before writing any of them; the exact room is enough.
TEST_F(DecodeSymbols, WorkspaceRoomBoundsTheCells)
{
    struct Case {
        unsigned lc, lp;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{8, 4}}) {
        SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp));
        SymbolEncoder e(c.lc, c.lp, 2);
        e.literals("room");
        const auto s = alone(e, e.decoded().size(), e.finish());
        const DecodeRun fits = decode(s, window);
        EXPECT_TRUE(fits.ok);
        EXPECT_TRUE(output_is(fits, e.decoded()));
        const std::uint32_t need = 4 * boot_test::cell_count(c.lc, c.lp);
        for (std::uint32_t short_by : {1u, 3u, 4u, need / 2, need}) {
            const DecodeRun run = decode(s, window, short_by);
            EXPECT_FALSE(run.ok) << short_by << " bytes short";
            EXPECT_TRUE(run.refused_before_decoding()) << short_by << " bytes short";
        }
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
