// Whole boots on the board: a boot image that the image builder made from a
// kernel, loaded by the boot firmware and entered at its first byte with four
// argument words, up to the kernel's own output; and the full-size reference
// kernel through boot_main with its cache maintenance traced.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "boot_fixture.h"

namespace {

using namespace boot_fixture;
using marlune::board::RunOptions;
using marlune::board::Stop;
using marlune::board::StopReason;
namespace mk = marlune::mkimage;

constexpr std::uint32_t load_addr = MARLUNE_KERNEL_LOAD_ADDR;

// Registers that reach the kernel unchanged from the boot firmware's jump.
constexpr unsigned firmware_registers[] = {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 30};

// Boots the image from the firmware's jump to the hand-off, checks the
// loader's transcript and the register state the kernel receives, then lets
// the kernel run to its halt and checks its output.
void boot_from_firmware_jump(const BootImage& image, const Bytes& kernel)
{
    const mk::Layout& l = image.layout;
    Board board;
    ASSERT_EQ(board.load_elf(image.file), load_addr);
    const Registers entry = set_distinct_registers(board, 0x99);

    const Stop stop = board.run();
    ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
    EXPECT_EQ(stop.pc, load_addr);
    EXPECT_EQ(board.console(), kernel_entered_transcript());
    const Registers now = registers(board);
    for (unsigned n : firmware_registers)
        EXPECT_EQ(now[n], entry[n]) << Board::reg_name(n) << " did not reach the kernel unchanged";
    EXPECT_EQ(now[25], load_addr) << "t9";
    EXPECT_EQ(now[29], l.first_sp) << "sp";
    EXPECT_EQ(now[31], load_addr + (probe_address(image) - MARLUNE_LINK_BASE))
        << "ra: the probe's run address";
    EXPECT_EQ(board.read(MARLUNE_LINK_BASE, l.image_size), image.raw_image)
        << "the copy at the link base changed";

    RunOptions on;
    on.hand_off = std::nullopt;
    const Stop end = board.run(on);
    EXPECT_EQ(end.reason, StopReason::halt) << describe(end);
    EXPECT_GE(end.pc, load_addr) << "the kernel halted outside its image";
    EXPECT_LT(end.pc, load_addr + kernel.size()) << "the kernel halted outside its image";
    EXPECT_EQ(board.console(), kernel_entered_transcript() + demo_transcript(argument_words(entry), kernel));
}

TEST(EndToEnd, DemoKernelBootsFromTheFirmwareJump)
{
    const Bytes kernel = demo_kernel();
    boot_from_firmware_jump(build_image(kernel), kernel);
}

#if LOADER_TEST_HAVE_REFERENCE

const BootImage& reference_image()
{
    static const BootImage image = link_stream(read_file(LOADER_TEST_REFERENCE_STREAM));
    return image;
}

// The reference payload, the demo kernel padded to the size of a real
// kernel, built by the image builder and booted from the firmware's jump.
TEST(EndToEnd, ReferenceKernelBootsFromTheFirmwareJump)
{
    const Bytes kernel = read_file(LOADER_TEST_REFERENCE_KERNEL);
    ASSERT_EQ(kernel.size(), std::size_t{MARLUNE_REFERENCE_KERNEL_SIZE});
    const BootImage& image = reference_image();
    ASSERT_EQ(image.layout.kernel_size, kernel.size());
    boot_from_firmware_jump(image, kernel);
}

// boot_main over the full-size kernel stream: the kernel decoded byte for
// byte, every one of its lines maintained once in ascending order, and the
// hand-off with boot_main's entry registers.
TEST(FullSizeKernel, BootMainDecodesAndMaintainsTheWholeKernel)
{
    const Bytes kernel = read_file(LOADER_TEST_REFERENCE_KERNEL);
    const BootImage& image = reference_image();
    const mk::Layout& l = image.layout;
    Board board;
    const Registers entry = enter_boot_main(board, image);
    board.trace(MARLUNE_LINK_BASE, l.decoder_start);

    const Stop stop = board.run();
    ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
    EXPECT_EQ(board.console(), kernel_entered_transcript());
    const Registers now = registers(board);
    for (unsigned n : firmware_registers)
        EXPECT_EQ(now[n], entry[n]) << Board::reg_name(n);
    EXPECT_EQ(now[31], entry[31]) << "ra";
    EXPECT_EQ(now[29], l.first_sp) << "sp";
    EXPECT_EQ(now[25], load_addr) << "t9";

    EXPECT_EQ(board.read_word(l.bss_start + 4 * MARLUNE_BSS_STREAM_READ_PTR),
              l.stream_start + MARLUNE_STREAM_HEADER_SIZE);
    EXPECT_EQ(board.read_word(l.bss_start + 4 * MARLUNE_BSS_STREAM_REMAINING),
              l.stream_length - MARLUNE_STREAM_HEADER_SIZE);
    EXPECT_EQ(board.read_word(l.bss_start + 4 * MARLUNE_BSS_KERNEL_SIZE), kernel.size());
    EXPECT_TRUE(board.read(load_addr, static_cast<std::uint32_t>(kernel.size())) == kernel)
        << "the decoded kernel differs from the reference kernel";

    const std::uint32_t lines = (MARLUNE_REFERENCE_KERNEL_SIZE + MARLUNE_CACHE_LINE - 1) / MARLUNE_CACHE_LINE;
    EXPECT_TRUE(is_line_pass(board.trace_events(), load_addr, lines, 0));
}

#else

TEST(EndToEnd, ReferenceKernelBootsFromTheFirmwareJump)
{
    GTEST_SKIP() << "the build makes no reference kernel (MARLUNE_REFERENCE_KERNEL is off)";
}

#endif

} // namespace
