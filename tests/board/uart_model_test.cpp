// The UART model on its own: scripted line status, the THR capture and the
// access log, and the refusal of every other access.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board/uart.h"
#include "marlune/constants.h"

namespace marlune::board {

// googletest finds this by argument-dependent lookup, so it has to sit in the namespace of
// UartAccess. The stream is handed back in decimal, as std::hex would otherwise stick to later
// output. A store of 0x41 prints as "store 0x41 at pc 0x80060008".
void PrintTo(const UartAccess& a, std::ostream* os)
{
    *os << (a.store ? "store " : "load ") << std::hex << "0x" << a.value << " at pc 0x" << a.pc << std::dec;
}

} // namespace marlune::board

namespace {

using marlune::board::Uart;
using marlune::board::UartAccess;

constexpr std::uint32_t pc = 0x80060010;

// n LSR loads, each made at its own pc.
std::vector<std::uint32_t> poll(Uart& uart, unsigned n)
{
    std::vector<std::uint32_t> seen;
    for (unsigned i = 0; i < n; ++i) {
        const Uart::Reply r = uart.load(MARLUNE_UART_LSR, 4, pc + 4 * i);
        EXPECT_FALSE(r.refused()) << r.refusal;
        seen.push_back(r.value);
    }
    return seen;
}

TEST(UartModel, IdleLineStatusHasTheHoldingRegisterAndTransmitterEmpty)
{
    Uart uart;
    EXPECT_EQ(Uart::lsr_idle, 0x60u);
    EXPECT_NE(Uart::lsr_idle & MARLUNE_UART_LSR_THRE, 0u);
    EXPECT_EQ(poll(uart, 3), (std::vector<std::uint32_t>{0x60, 0x60, 0x60}));
}

TEST(UartModel, ScriptedValuesComeInOrderThenTheFinalValueForEver)
{
    Uart uart;
    // Four scripted values and seven polls: the last three fall through to the final value, which
    // is lsr_idle when the call names none.
    uart.set_lsr_script({0x00, 0x40, 0xFFFFFFDF, 0x20});
    EXPECT_EQ(poll(uart, 7), (std::vector<std::uint32_t>{0x00, 0x40, 0xFFFFFFDF, 0x20, Uart::lsr_idle,
                                                         Uart::lsr_idle, Uart::lsr_idle}));

    // A new script replaces the used-up one and brings its own final value, here 0x00 from the
    // second poll on.
    uart.set_lsr_script({0x20}, 0x00);
    EXPECT_EQ(poll(uart, 3), (std::vector<std::uint32_t>{0x20, 0x00, 0x00}));
}

TEST(UartModel, CapturesEachThrWordAsStoredAndSendsItsLowByte)
{
    Uart uart;
    std::string live;
    uart.on_console([&](std::uint8_t b) { live.push_back(static_cast<char>(b)); });

    for (std::uint32_t word : {0x41u, 0xFFFFFF80u, 0xFFFFFFFFu, 0x1234560Au})
        EXPECT_FALSE(uart.store(MARLUNE_UART_THR, 4, word, pc).refused());

    // The two captures differ in width: 0x1234560A is kept whole here and reaches the console as
    // 0x0A.
    EXPECT_EQ(uart.thr_words(), (std::vector<std::uint32_t>{0x41, 0xFFFFFF80, 0xFFFFFFFF, 0x1234560A}));
    EXPECT_EQ(uart.console(), std::string("\x41\x80\xFF\x0A"));
    EXPECT_EQ(live, uart.console());
}

TEST(UartModel, LogsLoadsAndStoresInOrderWithTheirPcs)
{
    Uart uart;
    uart.set_lsr_script({0x00});
    uart.load(MARLUNE_UART_LSR, 4, 0x80060000);
    uart.load(MARLUNE_UART_LSR, 4, 0x80060000);
    uart.store(MARLUNE_UART_THR, 4, 0x41, 0x80060008);
    uart.load(MARLUNE_UART_LSR, 4, 0x8006000C);

    // The one scripted value goes to the first load, and the repeated pc shows that polls from one
    // instruction are not merged into one entry.
    EXPECT_EQ(uart.log(), (std::vector<UartAccess>{{false, 0x00, 0x80060000},
                                                   {false, Uart::lsr_idle, 0x80060000},
                                                   {true, 0x41, 0x80060008},
                                                   {false, Uart::lsr_idle, 0x8006000C}}));
}

// One access the model has to turn down. The offset counts from the UART base, and the name
// becomes the test's suffix, so it must be unique and made of letters, digits and underscores.
struct Refused {
    const char* name;
    bool store;
    std::uint32_t offset;
    unsigned size;
    const char* reason;
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class UartModelRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(UartModelRefuses, OtherOffsetsAndSizesWithoutSideEffects)
{
    const Refused& r = GetParam();
    Uart uart;
    // 0x00 differs from the idle value 0x60, so the load at the end of the test can tell whether
    // the refused access used up the script.
    uart.set_lsr_script({0x00});
    std::string live;
    uart.on_console([&](std::uint8_t b) { live.push_back(static_cast<char>(b)); });

    const Uart::Reply reply =
        r.store ? uart.store(r.offset, r.size, 0x41, pc) : uart.load(r.offset, r.size, pc);

    ASSERT_TRUE(reply.refused());
    EXPECT_EQ(reply.value, 0u);
    char address[16];
    // The message gives the absolute address, not the offset: "0x" and 8 digits with the
    // terminator take 11 of the 16 bytes.
    std::snprintf(address, sizeof address, "0x%08x", MARLUNE_UART_BASE + r.offset);
    const std::string expected = std::to_string(r.size) + "-byte UART " +
                                 (r.store ? "store to " : "load from ") + address + " (" + r.reason + ")";
    EXPECT_EQ(reply.refusal, expected);
    EXPECT_TRUE(uart.log().empty());
    EXPECT_TRUE(uart.thr_words().empty());
    EXPECT_TRUE(uart.console().empty());
    EXPECT_TRUE(live.empty());
    // The script is not consumed by a refused access.
    EXPECT_EQ(uart.load(MARLUNE_UART_LSR, 4, pc).value, 0x00u);
}

// The access size picks the reason in the table below: sizes 1 and 2 expect only_words even at THR
// or LSR, while a 4-byte access at the wrong register or in the wrong direction expects
// only_modelled.
constexpr const char* only_modelled = "only THR stores and LSR loads are modelled";
constexpr const char* only_words = "UART registers take aligned 32-bit accesses only";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Accesses, UartModelRefuses,
    ::testing::Values(Refused{"byte_store_thr", true, MARLUNE_UART_THR, 1, only_words},
                      Refused{"half_store_thr", true, MARLUNE_UART_THR, 2, only_words},
                      Refused{"byte_load_lsr", false, MARLUNE_UART_LSR + 3, 1, only_words},
                      Refused{"half_load_lsr", false, MARLUNE_UART_LSR + 2, 2, only_words},
                      Refused{"word_load_thr", false, MARLUNE_UART_THR, 4, only_modelled},
                      Refused{"word_store_lsr", true, MARLUNE_UART_LSR, 4, only_modelled},
                      Refused{"word_load_ier", false, 0x04, 4, only_modelled},
                      Refused{"word_store_lcr", true, 0x0C, 4, only_modelled},
                      Refused{"word_load_past_the_registers", false, 0xFFC, 4, only_modelled}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

} // namespace
