/*
 * Checks the ways a run can end other than by a fault: a hand-off, a halt or a used-up budget. The
 * fixtures prepare a board with a small program and, where it jumps away, a halt loop at the
 * target, and the tests then call run or run_from with different options. Pc, registers and the
 * instruction count stay on the board between calls, so a later run continues where the last one
 * stopped. Several tests depend on this.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

constexpr std::uint32_t other_addr = 0x80100000; // a free RAM address for a halt loop

// The jump program placed where the loader runs, jumping to the kernel load
// address, where a halt loop stands in for the kernel.
struct HandOffFromLinkBase : ::testing::TestWithParam<std::uint32_t> {
    Program program{"jump"};
    Board board;

    void SetUp() override
    {
        // This also decides where execution begins, since the tests call run without an entry. The
        // raw segment is used because the code is placed at an address other than the one in its
        // ELF file.
        board.load_raw(GetParam(), program.segment());
        board.write_word(MARLUNE_KERNEL_LOAD_ADDR, halt_loop_word);
        board.write_word(MARLUNE_KERNEL_LOAD_ADDR + 4, nop_word);
        // The program takes its jump target from a0.
        board.set_reg("a0", MARLUNE_KERNEL_LOAD_ADDR);
    }
};

TEST_P(HandOffFromLinkBase, StopsBeforeTheKernelsFirstInstructionWithTheRegistersAsJumpedWith)
{
    const Stop stop = board.run();

    EXPECT_EQ(stop.reason, StopReason::hand_off) << describe(stop);
    EXPECT_EQ(stop.pc, MARLUNE_KERNEL_LOAD_ADDR);
    // For a hand-off, address tells where the jump came from: here the start of the jump program,
    // in the window it ran in.
    EXPECT_EQ(stop.address, GetParam());
    EXPECT_EQ(board.pc(), MARLUNE_KERNEL_LOAD_ADDR);
    // These three belong to the jump program. The halt loop at the target has not added to the
    // count.
    EXPECT_EQ(board.instructions(), 3u);
    for (unsigned n = 1; n <= Board::reg_lo; ++n) {
        // Register 4 is a0, which the fixture set, and 25 is t9, through which the program jumps.
        // The others must still have their defaults, which shows that stopping changes no
        // register.
        const std::uint32_t expected =
            n == 4 || n == 25 ? MARLUNE_KERNEL_LOAD_ADDR : Board::default_reg_value(n);
        EXPECT_EQ(board.reg(n), expected) << Board::reg_name(n);
    }
}

TEST_P(HandOffFromLinkBase, RunningAgainContinuesIntoTheKernel)
{
    ASSERT_EQ(board.run().reason, StopReason::hand_off);

    const Stop stop = board.run({.hand_off = std::nullopt});

    EXPECT_EQ(stop.reason, StopReason::halt) << describe(stop);
    EXPECT_EQ(stop.pc, MARLUNE_KERNEL_LOAD_ADDR);
    // The count goes on across runs: 3 from the first, then two rounds of the two-instruction halt
    // loop.
    EXPECT_EQ(board.instructions(), 3u + 4u);
}

TEST_P(HandOffFromLinkBase, DefaultRuleContinuesToo)
{
    // The first block of a run never counts as the hand-off.
    ASSERT_EQ(board.run().reason, StopReason::hand_off);
    // The pc is now at the hand-off target itself. If the first block counted, this run would stop
    // again at once and never get into the kernel.
    EXPECT_EQ(board.run().reason, StopReason::halt);
}

TEST_P(HandOffFromLinkBase, WithoutAHandOffRuleRunsStraightThrough)
{
    const Stop stop = board.run({.hand_off = std::nullopt});
    EXPECT_EQ(stop.reason, StopReason::halt) << describe(stop);
    EXPECT_EQ(stop.pc, MARLUNE_KERNEL_LOAD_ADDR);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Windows, HandOffFromLinkBase,
                         ::testing::Values(MARLUNE_LINK_BASE, MARLUNE_KSEG1_BASE + (MARLUNE_LINK_BASE - MARLUNE_KSEG0_BASE)));
// clang-format on

struct JumpFromKernelLoadAddress : ::testing::Test {
    Program program{"jump"};
    Board board;

    void SetUp() override
    {
        // Loaded as an ELF file, the program starts at the kernel load address, which is the
        // target of the default rule.
        board.load_elf(program.bytes);
        board.write_word(other_addr, halt_loop_word);
        board.write_word(other_addr + 4, nop_word);
        board.set_reg("a0", other_addr);
    }
};

TEST_F(JumpFromKernelLoadAddress, IsNoHandOffByDefault)
{
    const Stop stop = board.run();
    EXPECT_EQ(stop.reason, StopReason::halt) << describe(stop);
    EXPECT_EQ(stop.pc, other_addr);
}

TEST_F(JumpFromKernelLoadAddress, StopsAtATargetTheTestChooses)
{
    const Stop stop = board.run({.hand_off = HandOff::at(other_addr)});

    EXPECT_EQ(stop.reason, StopReason::hand_off) << describe(stop);
    EXPECT_EQ(stop.pc, other_addr);
    // The jump came from the program at the kernel load address, while pc above holds the chosen
    // target.
    EXPECT_EQ(stop.address, MARLUNE_KERNEL_LOAD_ADDR);
    EXPECT_EQ(board.reg("t9"), other_addr);
    EXPECT_EQ(board.reg("a1"), Board::default_reg_value(5));
}

struct Loops : ::testing::Test {
    Program program{"loops"};
    Board board;
    void SetUp() override
    {
        board.load_elf(program.bytes);
        board.set_reg("t2", other_addr);
    }
};

TEST_F(Loops, LoopThatDoesNothingHalts)
{
    // Both loops run one after the other on the same board, so a halt does not prevent a new
    // run_from.
    for (const char* entry : {"tight_halt", "wide_halt"}) {
        const Stop stop = board.run_from(program.sym(entry));
        EXPECT_EQ(stop.reason, StopReason::halt) << entry << ": " << describe(stop);
        EXPECT_EQ(stop.pc, program.sym(entry)) << entry;
    }
}

TEST_F(Loops, HaltIsFoundAfterTwoRoundsOfTheLoop)
{
    board.run_from(program.sym("tight_halt"));
    EXPECT_EQ(board.instructions(), 2u * 2u); // [b, nop] twice; the third round is not run
}

TEST_F(Loops, LoopsThatChangeRegistersOrTouchMemoryRunToTheBudget)
{
    for (const char* entry : {"counting_loop", "load_loop", "store_loop"}) {
        // The budget is what ends these loops; without a limit the test could run on for very
        // long.
        const Stop stop = board.run_from(program.sym(entry), {.budget = 100'000});
        EXPECT_EQ(stop.reason, StopReason::budget) << entry << ": " << describe(stop);
        // The stop falls between rounds, so pc is at the head of the loop and not in its middle.
        EXPECT_EQ(stop.pc, program.sym(entry)) << entry;
    }
}

TEST_F(Loops, BudgetStopsBeforeTheBlockThatWouldExceedItAndRunResumes)
{
    const std::uint32_t t0 = Board::default_reg_value(8);

    // Three instructions a round: 333 rounds fit in 1000.
    Stop stop = board.run_from(program.sym("counting_loop"), {.budget = 1000});
    EXPECT_EQ(stop.reason, StopReason::budget);
    EXPECT_EQ(stop.pc, program.sym("counting_loop"));
    // 333 rounds of 3 instructions make 999. Another round would reach 1002, above the budget of
    // 1000, so the run ends one short of it.
    EXPECT_EQ(board.instructions(), 999u);
    EXPECT_EQ(board.reg("t0"), t0 + 333);

    // A budget applies to one run, not to the total: 30 more instructions are 10 rounds, which
    // takes the count from 999 to 1029 and t0 from 333 to 343 above its default.
    stop = board.run({.budget = 30});
    EXPECT_EQ(stop.reason, StopReason::budget);
    EXPECT_EQ(board.instructions(), 1029u);
    EXPECT_EQ(board.reg("t0"), t0 + 343);
}

TEST_F(Loops, ZeroBudgetRunsNothing)
{
    // Even the first block would exceed a budget of 0, so the stop comes before t0 changes.
    const Stop stop = board.run_from(program.sym("counting_loop"), {.budget = 0});
    EXPECT_EQ(stop.reason, StopReason::budget);
    EXPECT_EQ(board.instructions(), 0u);
    EXPECT_EQ(board.reg("t0"), Board::default_reg_value(8));
}

} // namespace
