// The rules of boot/kernel_size.h on their own: the decoder's cell count,
// the size field's verdict for every class of value, and when a decode gave
// a kernel.
#include <gtest/gtest.h>

#include "boot/kernel_size.h"
#include "marlune/constants.h"

namespace {

// The limit handed to most size cases: a kernel may fill it exactly, and one byte more is refused.
constexpr std::uint32_t window = MARLUNE_KERNEL_WINDOW; // 24,772,608
// Only when both halves of the size field hold this value does the field mean that an end marker
// closes the stream.
constexpr std::uint32_t ones = 0xFFFFFFFF;

// The count is 1846 fixed cells plus 768 for each literal context, of which there are 2^(lc + lp).
TEST(KernelSize, CellsForEveryPropertyClass)
{
    struct Case {
        std::uint32_t lc, lp, cells;
    };
    // For lc 1 and lp 2 that is 1846 + 768 * 8 = 7,990; lc 3 and lp 0 give the same sum of
    // exponents and so the same count. The last row has the largest lc and lp, 8 and 4: 1846 + 768
    // * 4096.
    const Case cases[] = {
        {0, 0, 2'614}, {1, 2, 7'990}, {3, 0, 7'990}, {8, 3, 1'574'710}, {4, 4, 198'454}, {8, 4, 3'147'574},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lzma_cells(c.lc, c.lp), c.cells) << "lc " << c.lc << " lp " << c.lp;
}

// A refused field gives out_size 0 and LzmaEnd::size, an end marker gives the whole window as the
// bound, and any other accepted field gives its own low half.
TEST(KernelSize, SizeFieldVerdicts)
{
    struct Case {
        const char* what;
        std::uint32_t low, high, window;
        bool refused;
        std::uint32_t out_size;
        LzmaEnd end;
    };
    // Several rows pair a low half that would fit with a nonzero high half, so a verdict that
    // looks at the low 32 bits alone fails. The row with the largest window shows that a low half
    // of all ones is still a plain size while the high half is 0.
    const Case cases[] = {
        {"recorded size", 15'882'173, 0, window, false, 15'882'173, LzmaEnd::size},
        {"one byte", 1, 0, window, false, 1, LzmaEnd::size},
        {"the whole window", window, 0, window, false, window, LzmaEnd::size},
        {"all eight bytes 0xFF", ones, ones, window, false, window, LzmaEnd::marker},
        {"all ones, small window", ones, ones, 100, false, 100, LzmaEnd::marker},
        {"size 0", 0, 0, window, true, 0, LzmaEnd::size},
        {"one byte above the window", window + 1, 0, window, true, 0, LzmaEnd::size},
        {"above a small window", 101, 0, 100, true, 0, LzmaEnd::size},
        {"largest below 2^32 but all ones", 0xFFFFFFFE, 0, window, true, 0, LzmaEnd::size},
        {"low half all ones, high half 0: 4,294,967,295", ones, 0, window, true, 0, LzmaEnd::size},
        {"low half all ones, high half 0, largest window", ones, 0, ones, false, ones, LzmaEnd::size},
        {"2^32 exactly", 0, 1, window, true, 0, LzmaEnd::size},
        {"high half 1, low half a fitting size", 1000, 1, window, true, 0, LzmaEnd::size},
        {"high half all ones, low half a fitting size", 1000, ones, window, true, 0, LzmaEnd::size},
        {"high half all ones, low half 0", 0, ones, window, true, 0, LzmaEnd::size},
        {"all ones but the lowest byte", 0xFFFFFFFE, ones, window, true, 0, LzmaEnd::size},
        {"all ones but the highest byte", ones, 0x00FFFFFF, window, true, 0, LzmaEnd::size},
        {"all ones but the high half's lowest bit", ones, 0xFFFFFFFE, window, true, 0, LzmaEnd::size},
        {"high bit alone", 1000, 0x80000000, window, true, 0, LzmaEnd::size},
    };
    for (const Case& c : cases) {
        const KernelBound b = kernel_bound(c.low, c.high, c.window);
        EXPECT_EQ(b.refused, c.refused) << c.what;
        EXPECT_EQ(b.out_size, c.out_size) << c.what;
        EXPECT_EQ(b.end, c.end) << c.what;
    }
}

// Both conditions are needed: data_error after 1000 bytes gives no kernel, and neither does ok
// with nothing written.
TEST(KernelSize, ADecodeGivesAKernelOnlyWithSuccessAndAByte)
{
    EXPECT_TRUE(kernel_decoded(LzmaResult::ok, 1));
    EXPECT_TRUE(kernel_decoded(LzmaResult::ok, window));
    EXPECT_FALSE(kernel_decoded(LzmaResult::ok, 0)) << "an end marker before any byte";
    EXPECT_FALSE(kernel_decoded(LzmaResult::data_error, 1000));
    EXPECT_FALSE(kernel_decoded(LzmaResult::data_error, 0));
}

// The rule is usable at compile time, as the image builder may use it.
static_assert(kernel_bound(ones, ones, window).end == LzmaEnd::marker);
static_assert(kernel_bound(0, 0, window).refused);
static_assert(lzma_cells(1, 2) == 7'990);

} // namespace
