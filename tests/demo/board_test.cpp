// The demo kernel and the reference kernel running on the emulated board.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "demo/demo_constants.h"
#include "marlune/constants.h"
#include "tools/support/host_support.h"
#include "transcripts.h"

namespace {

using marlune::board::Board;
using marlune::board::RunOptions;
using marlune::board::Stop;
using marlune::board::StopReason;

struct Arguments {
    std::uint32_t a0, a1, a2, a3;
};

// What the kernel must print for its arguments and its image.
std::string expected_console(const Arguments& a, const std::vector<std::uint8_t>& image)
{
    return transcripts::demo_transcript({a.a0, a.a1, a.a2, a.a3}, image);
}

// Enters the loaded kernel as the boot firmware or the loader does: a0 to a3
// set, every other register (sp included) holding nothing meaningful, and
// sp pointing nowhere usable, so any use of the caller's stack faults.
Stop enter(Board& board, const Arguments& a, std::uint32_t image_size, std::uint64_t budget)
{
    board.set_reg("a0", a.a0);
    board.set_reg("a1", a.a1);
    board.set_reg("a2", a.a2);
    board.set_reg("a3", a.a3);
    board.set_reg("sp", 0);
    board.forbid_stores(MARLUNE_KERNEL_LOAD_ADDR, MARLUNE_KERNEL_LOAD_ADDR + image_size);
    RunOptions options;
    options.budget = budget;
    options.hand_off = std::nullopt;
    return board.run(options);
}

TEST(DemoKernelOnBoard, PrintsItsArgumentsAndChecksumThenHalts)
{
    const std::vector<std::uint8_t> image = marlune::host::read_file(DEMO_KERNEL_BIN);
    const Arguments cases[] = {
        {0x00000000, 0x00000000, 0x00000000, 0x00000000},
        {0x12345678, 0x9ABCDEF0, 0x0BADCAFE, 0x80000000},
        {0xFFFFFFFF, 0x00000001, 0x7FFFFFFF, 0x80F857BD},
    };
    for (const Arguments& a : cases) {
        SCOPED_TRACE("a0=" + transcripts::hex8(a.a0));
        Board board;
        ASSERT_EQ(board.load_elf_file(DEMO_KERNEL_ELF), MARLUNE_KERNEL_LOAD_ADDR);
        const Stop stop = enter(board, a, static_cast<std::uint32_t>(image.size()), 10'000'000);
        EXPECT_EQ(stop.reason, StopReason::halt) << marlune::board::describe(stop);
        EXPECT_GE(stop.pc, std::uint32_t{MARLUNE_KERNEL_LOAD_ADDR});
        EXPECT_LT(stop.pc, MARLUNE_KERNEL_LOAD_ADDR + image.size()) << "halted outside its own code";
        EXPECT_EQ(board.console(), expected_console(a, image));
        EXPECT_EQ(board.forbidden_store_count(), 0u) << "the kernel wrote into its own image";
    }
}

#if MARLUNE_HAVE_REFERENCE_KERNEL

// The full-size kernel placed raw at the load address, as the loader leaves
// it: the checksum covers all 15,882,173 bytes (an odd length) and costs a
// bounded number of instructions.
TEST(ReferenceKernelOnBoard, ChecksumsAllOfItsImage)
{
    const std::vector<std::uint8_t> image = marlune::host::read_file(REFERENCE_KERNEL_BIN);
    ASSERT_EQ(image.size(), std::size_t{MARLUNE_REFERENCE_KERNEL_SIZE});
    const Arguments a{0x00000000, 0x87654321, 0x00000002, 0xDEADBEEF};
    Board board;
    board.load_raw(MARLUNE_KERNEL_LOAD_ADDR, image);
    const std::uint64_t per_byte_limit = 4;
    const Stop stop = enter(board, a, MARLUNE_REFERENCE_KERNEL_SIZE, per_byte_limit * image.size());
    EXPECT_EQ(stop.reason, StopReason::halt) << marlune::board::describe(stop);
    EXPECT_EQ(board.console(), expected_console(a, image));
    EXPECT_EQ(board.forbidden_store_count(), 0u) << "the kernel wrote into its own image";
    RecordProperty("instructions", std::to_string(board.instructions()));
    std::printf("reference kernel on the board: %llu instructions\n",
                static_cast<unsigned long long>(board.instructions()));
}

#endif

} // namespace
