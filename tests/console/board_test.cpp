// The console built for the target, run on the emulated board: the program
// tests/target/console makes a few console_printf calls, and the bytes and
// 32-bit words that reach the UART must be exactly those of the host build.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "console/console.h"
#include "fake_hal.h"

namespace {

using namespace std::string_literals;
using marlune::board::Board;
using marlune::board::StopReason;
using marlune::board::UartAccess;

const std::string fatal_text = "fatal error in lp_Print!";

// The target program's calls in order, each as the host makes it, with the
// bytes that it puts on the serial line.
struct Call {
    std::function<void()> host;
    std::string sent;
};

const std::vector<Call>& calls()
{
    static const std::vector<Call> c = {
        {[] { console_printf("console on the board\n"); }, "console on the board\n\r"},
        {[] { console_printf("[%d|%u|%5d|%-5d|%05d]\n", -42, -1, 42, 42, -42); },
         "[-42|4294967295|   42|42   |-0042]\n\r"},
        {[] { console_printf("[%08x|%X|%b|%o|%D]\n", 0x80060000u, 0xBEEFu, 5u, 511u, -2147483647 - 1); },
         "[80060000|BEEF|101|777|-2147483648]\n\r"},
        {[] { console_printf("[%c%c%c|%3c|%-3c]\n", 0x80, 0xFF, 0x141, 'A', 'B'); }, "[\x80\xFF"
                                                                                     "A|  A|B  ]\n\r"},
        {[] { console_printf("[%s|%8s|%-8s|%s]\n", "hello", "hi", "hi", "%d"); },
         "[hello|      hi|hi      |%d]\n\r"},
        {[] { console_printf("[%q%%%y%d|%lld|%l-05.3d]\r\n", 9, -3); }, "[q%y9|ld|-3   ]\r\n\r"},
        {[] { console_printf("[%c|%2c|%-2c]\n", 0, 0, 0); }, "[| \0|\0 ]\n\r"s},
        {[] { console_printf("[%257d]", 1); }, "[" + fatal_text},
    };
    return c;
}

std::string expected_console()
{
    std::string all;
    for (const Call& c : calls())
        all += c.sent;
    return all;
}

// Every byte goes out as one word, widened with its sign.
std::vector<std::uint32_t> sign_widened(const std::string& bytes)
{
    std::vector<std::uint32_t> words;
    for (char b : bytes)
        words.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(b))));
    return words;
}

class ConsoleOnBoardTest : public ::testing::Test {
protected:
    // Runs the program to its halt; the budget is far above what it needs.
    void run_program()
    {
        board_.load_elf_file(MARLUNE_CONSOLE_TARGET_ELF);
        const marlune::board::Stop stop = board_.run({.budget = 2'000'000, .hand_off = std::nullopt});
        ASSERT_EQ(stop.reason, StopReason::halt) << marlune::board::describe(stop);
    }

    Board board_;
};

TEST(ConsoleHostCalls, GiveTheExpectedBytes)
{
    for (std::size_t i = 0; i < calls().size(); ++i) {
        fake_hal::reset();
        try {
            calls()[i].host();
        } catch (const fake_hal::Halted&) {
            EXPECT_EQ(i, calls().size() - 1) << "only the last call halts";
        }
        EXPECT_EQ(fake_hal::sent(), calls()[i].sent) << "call " << i;
    }
}

TEST_F(ConsoleOnBoardTest, SendsTheHostsBytesAndEndsInTheFatalHalt)
{
    run_program();
    // Nothing after the fatal message: no line end, not the next call's text.
    EXPECT_EQ(board_.console(), expected_console());
}

TEST_F(ConsoleOnBoardTest, StoresEachByteAsOneSignWidenedWord)
{
    run_program();
    EXPECT_EQ(board_.thr_words(), sign_widened(expected_console()));
    // The %c of 0x80 and 0xFF in the fourth call.
    const std::size_t at = calls()[0].sent.size() + calls()[1].sent.size() + calls()[2].sent.size() + 1;
    ASSERT_GT(board_.thr_words().size(), at + 1);
    EXPECT_EQ(board_.thr_words()[at], 0xFFFFFF80u);
    EXPECT_EQ(board_.thr_words()[at + 1], 0xFFFFFFFFu);
}

// With the UART always ready, every store has exactly one poll before and
// one after it: the compiled waits are real loads of the line status.
TEST_F(ConsoleOnBoardTest, PollsOnceBeforeAndOnceAfterEachStore)
{
    run_program();
    const auto& log = board_.uart_log();
    ASSERT_EQ(log.size(), 3 * board_.thr_words().size());
    for (std::size_t i = 0; i < log.size(); i += 3) {
        ASSERT_FALSE(log[i].store) << "access " << i;
        ASSERT_TRUE(log[i + 1].store) << "access " << i + 1;
        ASSERT_FALSE(log[i + 2].store) << "access " << i + 2;
    }
}

TEST_F(ConsoleOnBoardTest, WaitsForBitFiveBeforeAndAfterTheStore)
{
    board_.set_lsr_script({0x00, 0x40, 0x20, 0xFFFFFFDF, 0x60});
    run_program();
    const auto& log = board_.uart_log();
    ASSERT_GE(log.size(), 6u);
    const std::vector<std::pair<bool, std::uint32_t>> first(
        {{false, 0x00}, {false, 0x40}, {false, 0x20}, {true, 'c'}, {false, 0xFFFFFFDF}, {false, 0x60}});
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(log[i].store, first[i].first) << "access " << i;
        EXPECT_EQ(log[i].value, first[i].second) << "access " << i;
    }
    EXPECT_EQ(board_.console(), expected_console());
}

} // namespace
