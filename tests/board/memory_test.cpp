/*
 * Checks what the board observes about memory while a program runs, and what a test may reach
 * directly. The tests load a program, pass addresses in registers, declare ranges to watch or
 * count, run to the halt and then compare the records. RAM is visible through two windows, cached
 * KSEG0 and uncached KSEG1, and much of the code checks that both lead to the same bytes. Other
 * tests change code in memory and expect the new instructions to run.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

constexpr std::uint32_t ram_base_address = 0x80100000;
// The windows lie 0x20000000 apart, so this is 0xA0100000, the same RAM byte as 0x80100000.
constexpr std::uint32_t ram_base_uncached = ram_base_address + (MARLUNE_KSEG1_BASE - MARLUNE_KSEG0_BASE);
constexpr std::uint32_t test_value = 0x11223344;

// The forbidden range [ram_base_address, ram_base_address + 16), declared through either window.
class ForbiddenRange : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ForbiddenRange, RecordsEveryStoreThatTouchesItThroughEitherWindow)
{
    const Program program("forbidden");
    Board board;
    board.load_elf(program.bytes);
    board.set_reg("a0", ram_base_address);
    board.set_reg("a1", test_value);
    board.set_reg("a2", ram_base_uncached);
    // The end is exclusive, so the last forbidden byte is at offset 15. The range is declared
    // through one window, but the program stores through both.
    board.forbid_stores(GetParam(), GetParam() + 16);

    EXPECT_EQ(board.run().reason, StopReason::halt);

    // The list is in the order of the stores. Each entry keeps the address the program used, so
    // the store through the uncached window appears as 0xA0100008 even when the range was declared
    // through KSEG0.
    const std::vector<ForbiddenStore> expected = {
        {ram_base_address, 4, program.sym("word_in")},
        {ram_base_address + 6, 2, program.sym("half_in")},
        {ram_base_address + 15, 1, program.sym("byte_in")},
        {ram_base_uncached + 8, 4, program.sym("alias_in")},
    };
    EXPECT_EQ(board.forbidden_stores(), expected);
    EXPECT_EQ(board.forbidden_store_count(), 4u);
    // Recording does not stop the stores.
    EXPECT_EQ(board.read_word(ram_base_address), test_value);
    // This word starts exactly at the end of the range: it was stored, yet it is missing from the
    // expected list.
    EXPECT_EQ(board.read_word(ram_base_address + 16), test_value);
}

INSTANTIATE_TEST_SUITE_P(Windows, ForbiddenRange, ::testing::Values(ram_base_address, ram_base_uncached));

TEST(ForbiddenRange, DeclaredAfterARunCoversCodeThatAlreadyRan)
{
    const Program program("forbidden");
    Board board;
    board.load_elf(program.bytes);
    board.set_reg("a0", ram_base_address);
    board.set_reg("a2", ram_base_uncached);
    // This run executes the stores with no range declared. The later declaration must still apply
    // to that same code.
    ASSERT_EQ(board.run().reason, StopReason::halt);

    // Only the first four bytes are covered now, so the halfword store at offset 6 is no longer
    // recorded.
    board.forbid_stores(ram_base_address, ram_base_address + 4);
    board.run_from(program.sym("_start"));

    EXPECT_EQ(board.forbidden_stores(),
              (std::vector<ForbiddenStore>{{ram_base_address, 4, program.sym("word_in")}}));
}

TEST(ForbiddenRange, NoneDeclaredRecordsNothing)
{
    const Program program("forbidden");
    Board board;
    board.load_elf(program.bytes);
    board.set_reg("a0", ram_base_address);
    board.set_reg("a2", ram_base_uncached);

    EXPECT_EQ(board.run().reason, StopReason::halt);
    EXPECT_TRUE(board.forbidden_stores().empty());
}

TEST(InstructionCounts, CountEveryExecutedInstructionOnceInTotalAndPerRange)
{
    const Program program("counted");
    Board board;
    board.load_elf(program.bytes);
    const std::size_t routine = board.count_range(program.sym("routine"), program.sym("routine_end"));
    // The caller's range does not include the instructions of the routine it calls, so the two
    // counts can be added.
    const std::size_t caller = board.count_range(program.sym("_start"), program.sym("halt"));

    EXPECT_EQ(board.run().reason, StopReason::halt);

    EXPECT_EQ(board.reg("v0"), Board::default_reg_value(2) + 10);
    EXPECT_EQ(board.instructions_in(routine), 10u * 2u);
    EXPECT_EQ(board.instructions_in(caller), 3u + 10u * 3u + 9u * 2u);
    // The sum is 3 + 20 + 30 + 18 + 4 = 75. The routine has 20 of these and the caller 51; the
    // last 4 are two rounds of the two-instruction halt loop, which lies outside both ranges.
    EXPECT_EQ(board.instructions(), 3u + 10u * 2u + 10u * 3u + 9u * 2u + 2u * 2u);
}

// Code that the program rewrites runs in its new form, whichever window the
// new instruction went through.
class RewrittenCode : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RewrittenCode, RunsAsRewritten)
{
    const Program program("selfmod");
    Board board;
    board.load_elf(program.bytes);
    // Here a0 is no address but a distance between windows: 0 for KSEG0, or 0x20000000 for KSEG1.
    board.set_reg("a0", GetParam());

    EXPECT_EQ(board.run().reason, StopReason::halt);
    EXPECT_EQ(board.reg("s0"), 1u);
    EXPECT_EQ(board.reg("s1"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Windows, RewrittenCode,
                         ::testing::Values(0u, MARLUNE_KSEG1_BASE - MARLUNE_KSEG0_BASE));

TEST(RewrittenCode, BytesWrittenByTheTestReplaceCodeThatRanBefore)
{
    Board board;
    board.write_word(ram_base_address, halt_loop_word);
    board.write_word(ram_base_address + 4, nop_word);
    // The halt loop has to run once here, so that the writes below replace code the board has
    // already executed.
    ASSERT_EQ(board.run_from(ram_base_address).pc, ram_base_address);

    board.write_word(ram_base_address, 0x24020007); // addiu v0, zero, 7
    board.write_word(ram_base_address + 4, halt_loop_word);
    board.write_word(ram_base_address + 8, nop_word);
    const Stop stop = board.run_from(ram_base_address);

    EXPECT_EQ(stop.reason, StopReason::halt);
    // The halt loop has moved up by one word. If the old code still ran, the stop would be at
    // ram_base_address and v0 would keep its default.
    EXPECT_EQ(stop.pc, ram_base_address + 4);
    EXPECT_EQ(board.reg("v0"), 7u);
}

TEST(Memory, BothWindowsReachTheSameBytes)
{
    Board board;
    board.write(ram_base_address, std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    EXPECT_EQ(board.read(ram_base_uncached, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    // The address is odd, so this read is not bound to word alignment. Bytes 2, 3, 4, 5 form
    // 0x02030405 because the first byte is the highest.
    EXPECT_EQ(board.read_word(ram_base_uncached + 1), 0x02030405u);
}

TEST(Memory, AddressesOutsideTheBoardsMemoryAreRefused)
{
    Board board;
    EXPECT_THROW(board.read(0x00001000, 4), BoardError); // kuseg
    EXPECT_THROW(board.read(0xC0000000, 4), BoardError); // KSEG2
    // 0x83FFFFFE + 4 is 0x84000002, two bytes too far, so the end of a range is checked and not
    // just its start.
    EXPECT_THROW(board.read(0x83FFFFFE, 4), BoardError); // runs past 64 MiB
    EXPECT_THROW(board.write_word(0x84000000, 0), BoardError);
    EXPECT_THROW(board.read(MARLUNE_UART_BASE, 4), BoardError);
    EXPECT_THROW(board.write_word(0xBFC00000, 0), BoardError); // the boot ROM holds the board's own code
    // This read ends exactly at 0x84000000, the first address past RAM, and is therefore allowed.
    EXPECT_NO_THROW(board.read(0x83FFFFFC, 4));
    EXPECT_NO_THROW(board.read(0xBFC00000, 4));
    // The refused read of the UART address must not show up as a device access.
    EXPECT_TRUE(board.uart_log().empty());
}

} // namespace
