/*
 * Runs guest programs that drive the UART and checks the board from outside: the bytes sent, the
 * log of polls and stores, and where the run stopped. Console callbacks and line status scripts
 * are set after the ELF is loaded and before the run, as they act while the program executes. The
 * uart_putc program polls until bit 5 of the line status is set, stores a word, then polls again;
 * uart_faults holds accesses that must stop the run.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

struct UartPutc : ::testing::Test {
    Program program{"uart_putc"};
    Board board;
    void SetUp() override { board.load_elf(program.bytes); }
};

TEST_F(UartPutc, CapturesEachWordAsStoredAndItsLowByte)
{
    std::string live;
    board.on_console([&](std::uint8_t b) { live.push_back(static_cast<char>(b)); });

    const Stop stop = board.run();

    EXPECT_EQ(stop.reason, StopReason::halt) << describe(stop);
    EXPECT_EQ(stop.pc, program.sym("halt"));
    // lb widens 0x80 and 0xFF with their sign: the UART sees bits 7..0 only.
    EXPECT_EQ(board.thr_words(), (std::vector<std::uint32_t>{0x41, 0xFFFFFF80, 0xFFFFFFFF, 0x0A}));
    EXPECT_EQ(board.console(), std::string("\x41\x80\xFF\x0A"));
    EXPECT_EQ(live, board.console());
}

TEST_F(UartPutc, LogsEveryPollAndStoreInOrderWithItsPc)
{
    board.run();

    // Four bytes give twelve entries. With the idle status each wait ends after one poll: one load
    // in the loop at wait_before, the store at wait_before_end, and one load in the instruction
    // after it.
    std::vector<UartAccess> expected;
    for (std::uint32_t word : {0x41u, 0xFFFFFF80u, 0xFFFFFFFFu, 0x0Au}) {
        expected.push_back({false, Board::lsr_idle, program.sym("wait_before")});
        expected.push_back({true, word, program.sym("wait_before_end")});
        expected.push_back({false, Board::lsr_idle, program.sym("wait_before_end") + 4});
    }
    EXPECT_EQ(board.uart_log(), expected);
}

TEST_F(UartPutc, ScriptedLineStatusIsReturnedInOrderThenTheFinalValue)
{
    // Three busy values, then ready; afterwards ready for ever.
    board.set_lsr_script({0x00, 0x40, 0xFFFFFFDF, 0x20});
    board.run();

    const auto& log = board.uart_log();
    // Four scripted polls, the store and one idle poll make six entries; the assertion stops the
    // test before the indexing below can run past the end.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], (UartAccess{false, 0x00, program.sym("wait_before")}));
    EXPECT_EQ(log[1], (UartAccess{false, 0x40, program.sym("wait_before")}));
    EXPECT_EQ(log[2], (UartAccess{false, 0xFFFFFFDF, program.sym("wait_before")}));
    EXPECT_EQ(log[3], (UartAccess{false, 0x20, program.sym("wait_before")}));
    EXPECT_EQ(log[4], (UartAccess{true, 0x41, program.sym("wait_before_end")}));
    EXPECT_EQ(log[5].value, Board::lsr_idle);
    EXPECT_EQ(board.console(), std::string("\x41\x80\xFF\x0A"));
}

TEST_F(UartPutc, FinalScriptValueHoldsTheTransmitterBusyAfterOneByte)
{
    // The single 0x20 lets 0x41 out; the polls after it read 0x00, so the program never reaches
    // its halt and the budget has to end the run.
    board.set_lsr_script({0x20}, 0x00);
    const Stop stop = board.run({.budget = 10'000});

    EXPECT_EQ(stop.reason, StopReason::budget) << describe(stop);
    EXPECT_EQ(board.thr_words(), std::vector<std::uint32_t>{0x41});
}

class BusyLineStatus : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BusyLineStatus, HoldsThePollLoopUntilTheBudgetRunsOut)
{
    const Program program("uart_putc");
    Board board;
    board.load_elf(program.bytes);
    board.set_lsr_script({}, GetParam());

    const Stop stop = board.run({.budget = 10'000});

    EXPECT_EQ(stop.reason, StopReason::budget) << describe(stop);
    EXPECT_GE(stop.pc, program.sym("wait_before"));
    EXPECT_LT(stop.pc, program.sym("wait_before_end"));
    EXPECT_TRUE(board.thr_words().empty());
    EXPECT_GT(board.uart_log().size(), 1000u);
    // ASSERT_EQ ends the test at the first wrong entry, which keeps a failure from printing over a
    // thousand lines.
    for (const UartAccess& a : board.uart_log())
        ASSERT_EQ(a, (UartAccess{false, GetParam(), program.sym("wait_before")}));
}

// 0xFFFFFFDF has all bits set but bit 5 and 0x40 only bit 6, so a loop that tested for nonzero or
// for another bit would get out.
INSTANTIATE_TEST_SUITE_P(ValuesWithoutBit5, BusyLineStatus, ::testing::Values(0x00u, 0x40u, 0xFFFFFFDFu));

struct BadUartAccess {
    const char* entry;
    std::uint32_t address;
};

void PrintTo(const BadUartAccess& a, std::ostream* os) { *os << a.entry; }

class UartRefuses : public ::testing::TestWithParam<BadUartAccess> {};

TEST_P(UartRefuses, AnyOtherAccessAsAFaultAtItsInstruction)
{
    const Program program("uart_faults");
    Board board;
    board.load_elf(program.bytes);
    // The run starts right at the access, so the base register is set by hand.
    board.set_reg("t0", MARLUNE_UART_BASE);

    const Stop stop = board.run_from(program.sym(GetParam().entry));

    EXPECT_EQ(stop.reason, StopReason::fault) << describe(stop);
    EXPECT_EQ(stop.pc, program.sym(GetParam().entry));
    EXPECT_EQ(stop.address, GetParam().address);
    // The text shows that the UART turned the access down and not some other fault.
    EXPECT_NE(stop.detail.find("UART"), std::string::npos) << stop.detail;
    EXPECT_EQ(board.pc(), stop.pc);
    EXPECT_TRUE(board.thr_words().empty());
    EXPECT_TRUE(board.console().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Accesses, UartRefuses,
    ::testing::Values(BadUartAccess{"byte_store_thr", MARLUNE_UART_BASE + MARLUNE_UART_THR},
                      BadUartAccess{"half_store_thr", MARLUNE_UART_BASE + MARLUNE_UART_THR},
                      BadUartAccess{"byte_load_lsr", MARLUNE_UART_BASE + MARLUNE_UART_LSR + 3},
                      BadUartAccess{"half_load_lsr", MARLUNE_UART_BASE + MARLUNE_UART_LSR + 2},
                      BadUartAccess{"word_load_thr", MARLUNE_UART_BASE + MARLUNE_UART_THR},
                      BadUartAccess{"word_store_lsr", MARLUNE_UART_BASE + MARLUNE_UART_LSR},
                      BadUartAccess{"word_load_ier", MARLUNE_UART_BASE + 0x04},
                      BadUartAccess{"word_store_lcr", MARLUNE_UART_BASE + 0x0C}),
    [](const auto& info) { return std::string(info.param.entry); });
// clang-format on

} // namespace
