// The limits of the memory map and of the settings, at their boundaries.

#include <gtest/gtest.h>

#include "support.h"

namespace mk = marlune::mkimage;

namespace {

// The size and layout tests step over this limit by one byte. It is a multiple of 32, so the
// rounding in layout_for leaves a copy of exactly this length unchanged.
constexpr std::uint32_t window = 24772608;

// Gives the text of the mk::Error that f throws, or an empty string when f returns normally, so
// comparing with "" asserts acceptance. An exception of an unrelated type passes through and fails
// the test.
std::string refusal(const std::function<void()>& f)
{
    try {
        f();
    } catch (const mk::Error& e) {
        return e.what();
    }
    return "";
}

TEST(WorkspaceCells, FollowLcPlusLp)
{
    // The expected counts follow 1846 + 768 * 2^(lc + lp). For lc 1 and lp 2 that is 1846 + 768 *
    // 8 = 7990, the same as for lc 3 and lp 0, because only the sum matters.
    const struct {
        unsigned lc, lp;
        std::uint32_t cells;
    } cases[] = {{0, 0, 2614}, {1, 2, 7990}, {3, 0, 7990}, {8, 4, 3147574}, {4, 4, 198454}};
    for (const auto& c : cases)
        EXPECT_EQ(mk::workspace_cells(c.lc, c.lp), c.cells) << "lc " << c.lc << " lp " << c.lp;
}

TEST(KernelSize, WindowIsTheLimit)
{
    EXPECT_EQ(refusal([] { mk::check_kernel_size(0, "vmlinux"); }), "vmlinux: kernel is empty");
    EXPECT_EQ(refusal([] { mk::check_kernel_size(1, "vmlinux"); }), "");
    EXPECT_EQ(refusal([] { mk::check_kernel_size(window, "vmlinux"); }), "");
    EXPECT_EQ(refusal([] { mk::check_kernel_size(window + 1, "vmlinux"); }),
              "vmlinux: kernel of 24772609 bytes exceeds the kernel window of 24772608 bytes");
    // The low 32 bits of this size are all zero. Only the fact of a refusal is checked here, not
    // its text.
    EXPECT_NE(refusal([] { mk::check_kernel_size(std::uint64_t(1) << 32, "vmlinux"); }), "");
}

// The library refuses an ELF file as the command-line tool does, before any
// other limit; four bytes are enough to tell.
TEST(RawKernel, ElfFileIsRefused)
{
    ScratchDir dir;
    const std::string expected = "vmlinux: is an ELF file; the raw kernel image is needed (e.g. " +
                                 mkimage_test::cross_prefix() + "objcopy -O binary vmlinux vmlinux.bin)";
    // The last length also breaks the window limit, so the ELF message for it shows which check
    // comes first.
    for (const std::size_t length : {std::size_t{4}, std::size_t{100}, std::size_t{window} + 1}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> kernel(length, 0);
        const std::uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
        std::copy(std::begin(magic), std::end(magic), kernel.begin());
        EXPECT_EQ(refusal([&] {
                      mk::build_image(kernel, "vmlinux", dir / "boot.elf", mkimage_test::test_options());
                  }),
                  expected);
    }
    // This must come before the three-byte build below, which is accepted and uses the same
    // directory for its output.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    EXPECT_EQ(refusal([&] {
                  mk::build_image(std::vector<std::uint8_t>{0x7F, 'E', 'L'}, "k", dir / "boot.elf",
                                  mkimage_test::test_options());
              }),
              "")
        << "three bytes are no ELF file";
}

// A layout as the link gives it for an image end at `image_end`.
mk::Layout layout_for(std::uint32_t image_end, unsigned lc, unsigned lp)
{
    mk::Layout l{};
    l.stream_end = image_end;
    // Rounds up to a multiple of 32: 0x81CC9D56 becomes 0x81CC9D60, while an end that is already
    // aligned stays as it is.
    l.bss_start = (image_end + 31) & ~31u;
    l.bss_end = l.bss_start + 32;
    l.stack_top = l.bss_end + 8192;
    l.first_sp = l.stack_top - 16;
    l.workspace_base = l.stack_top;
    // A cell takes four bytes, so lc 1 and lp 2 need 4 * 7990 = 31960 bytes above the stack top.
    l.workspace_end = l.stack_top + 4 * mk::workspace_cells(lc, lp);
    // The copy runs up to the BSS start, so its length includes the padding after the stream.
    l.copy_length = l.bss_start - 0x81800000;
    l.lc = lc;
    l.lp = lp;
    return l;
}

TEST(Layout, CopyMayFillTheWindowButNotMore)
{
    // With this much RAM the workspace ends far below the limit, which leaves the copy length as
    // the only thing that can be refused.
    const std::uint64_t ram = 0x20000000;
    EXPECT_EQ(refusal([&] { mk::check_layout(layout_for(0x81800000 + window, 1, 2), ram, "k"); }), "");
    // One byte more moves the BSS start by a whole step of 32, so the message reports 24772640
    // bytes and not 24772609.
    EXPECT_EQ(refusal([&] { mk::check_layout(layout_for(0x81800000 + window + 1, 1, 2), ram, "k"); }),
              "k: loader copy of 24772640 bytes (link base to BSS start) exceeds the kernel window of "
              "24772608 bytes");
}

TEST(Layout, WorkspaceMustEndWithinRam)
{
    // The overview's image: stack top 0x81CCBD80, workspace end 0x81CD3A58.
    const mk::Layout l = layout_for(0x81CC9D56, 1, 2);
    ASSERT_EQ(l.stack_top, 0x81CCBD80u);
    ASSERT_EQ(l.workspace_end, 0x81CD3A58u);
    // RAM is counted from 0x80000000, so this size ends exactly where the workspace does. The end
    // is exclusive: equality is accepted, and one byte less is refused.
    EXPECT_EQ(refusal([&] { mk::check_layout(l, 0x01CD3A58, "k"); }), "");
    EXPECT_EQ(refusal([&] { mk::check_layout(l, 0x01CD3A57, "k"); }),
              "k: decoder workspace would end at 0x81cd3a58, beyond the board's RAM of 30227031 bytes, which "
              "ends at 0x81cd3a57");
    // The largest workspace of all does not fit the default 32 MiB.
    const mk::Layout big = layout_for(0x81CC9D56, 8, 4);
    // The workspace takes 4 * 3147574 = 12590296 bytes here, counted from the same stack top as
    // above.
    EXPECT_EQ(big.workspace_end, 0x828CDA58u);
    EXPECT_EQ(refusal([&] { mk::check_layout(big, mk::default_ram_size, "k"); }),
              "k: decoder workspace would end at 0x828cda58, beyond the board's RAM of 33554432 bytes, which "
              "ends at 0x82000000");
    EXPECT_EQ(refusal([&] { mk::check_layout(big, 0x028CDA58, "k"); }), "");
}

struct SettingsCase {
    const char* name;
    // The table below fills this in the order lc, lp, pb, dictionary size.
    mk::LzmaSettings settings;
    std::uint64_t ram;
    const char* refusal; // empty: accepted
};

class Settings : public ::testing::TestWithParam<SettingsCase> {};

// Each refused case puts a single value just outside its range and keeps the others inside, so the
// message can only be about that value. The two accepted cases together touch both ends of every
// range.
TEST_P(Settings, RangeBoundaries)
{
    const SettingsCase& c = GetParam();
    EXPECT_EQ(refusal([&] { mk::check_settings(c.settings, c.ram, "k"); }), c.refusal);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Settings,
    ::testing::Values(
        SettingsCase{"LargestAccepted", {8, 4, 4, 4096}, 1, ""},
        SettingsCase{"SmallestAccepted", {0, 0, 0, 1u << 30}, 0x20000000, ""},
        SettingsCase{"Lc9", {9, 2, 2, 0x800000}, 0x2000000, "k: lc 9 is outside 0 to 8"},
        SettingsCase{"Lp5", {1, 5, 2, 0x800000}, 0x2000000, "k: lp 5 is outside 0 to 4"},
        SettingsCase{"Pb5", {1, 2, 5, 0x800000}, 0x2000000, "k: pb 5 is outside 0 to 4"},
        SettingsCase{"DictBelow4K", {1, 2, 2, 4095}, 0x2000000, "k: dictionary size 4095 is outside 4096 to 1073741824"},
        SettingsCase{"DictAbove1G", {1, 2, 2, (1u << 30) + 1}, 0x2000000,
                     "k: dictionary size 1073741825 is outside 4096 to 1073741824"},
        SettingsCase{"NoRam", {1, 2, 2, 0x800000}, 0, "k: RAM size 0 is outside 1 to 536870912"},
        SettingsCase{"RamBeyondKseg0", {1, 2, 2, 0x800000}, 0x20000001,
                     "k: RAM size 536870913 is outside 1 to 536870912"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

} // namespace
