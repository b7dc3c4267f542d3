// UART output: bytes and register accesses of uart_putc and console_write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "fake_hal.h"

namespace {

using namespace std::string_literals;
using fake_hal::Event;
using fake_hal::Op;

// Bit 5 (0x20) is set in 0x60, so without a script a wait ends at its first read.
constexpr std::uint32_t lsr_idle_value = 0x60; // what the fake reads once its script is used up

Event read(std::uint32_t v = lsr_idle_value) { return {Op::read_lsr, v}; }
Event store(std::uint32_t w) { return {Op::write_thr, w}; }

class UartTest : public ::testing::Test {
protected:
    // The fake records into state shared by the whole process, so events left by an earlier test
    // would show up in the next one. Tests that loop over several inputs reset again inside the
    // loop for the same reason.
    void SetUp() override { fake_hal::reset(); }
};

struct WireCase {
    std::string bytes;
    // Passed to console_write separately from the string's own size, so a row can send only a part
    // of its bytes: "abc" with 2 sends "ab".
    std::int32_t count;
    std::string sent;
};

class ConsoleWireTest : public UartTest, public ::testing::WithParamInterface<WireCase> {};

// The rows pin one special case: a lone NUL with count 1 sends nothing, while NULs in longer runs
// go out, so "\0\0" with 2 sends both.
TEST_P(ConsoleWireTest, SendsTheCountedBytesWithACarriageReturnAfterEachLineFeed)
{
    const WireCase& c = GetParam();
    console_write(0, c.bytes.data(), c.count);
    EXPECT_EQ(fake_hal::sent(), c.sent);
    EXPECT_EQ(fake_hal::halts(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleWireTest,
    ::testing::Values(WireCase{"abc", 3, "abc"},
                      WireCase{"\n", 1, "\n\r"},
                      WireCase{"a\nb", 3, "a\n\rb"},
                      WireCase{"\r\n", 2, "\r\n\r"},
                      WireCase{"\n\n", 2, "\n\r\n\r"},
                      WireCase{"\0"s, 1, ""},
                      WireCase{"A", 1, "A"},
                      WireCase{"\0\0"s, 2, "\0\0"s},
                      WireCase{"\0A"s, 2, "\0A"s},
                      WireCase{"a\0"s, 2, "a\0"s},
                      // Only the count decides: a NUL inside a run does not end it.
                      WireCase{"a\0b\n"s, 4, "a\0b\n\r"s},
                      WireCase{"abc", 2, "ab"},
                      WireCase{"fatal error in lp_Print!", 24, "fatal error in lp_Print!"}));
// clang-format on

// A count of 0 or less sends nothing and does not even look at the bytes.
TEST_F(UartTest, CountOfZeroOrLessSendsNothingAndReadsNoByte)
{
    for (std::int32_t count : {0, -1, INT32_MIN}) {
        fake_hal::reset();
        // The null pointer makes a read of the bytes fault, so the count has to be tested before
        // the first byte is fetched.
        console_write(0, nullptr, count);
        EXPECT_TRUE(fake_hal::events().empty()) << "count " << count;
    }
}

TEST_F(UartTest, EachByteIsStoredAsOneWordWidenedWithItsSign)
{
    // Five bytes give six words because the line feed adds 0x0D. 0x80 becomes 0xFFFFFF80, while
    // 0x7F, with its top bit clear, stays 0x7F.
    const char bytes[] = {'\x80', '\xFF', '\n', 'A', '\x7F'};
    console_write(0, bytes, 5);
    EXPECT_EQ(fake_hal::thr_words(),
              (std::vector<std::uint32_t>{0xFFFFFF80, 0xFFFFFFFF, 0x0A, 0x0D, 0x41, 0x7F}));
}

TEST_F(UartTest, PutcStoresTheWordExactlyAsPassed)
{
    // 0x141 would come out as 0x41 if the value were cut to a byte. The 0 is stored as well:
    // dropping a lone NUL is a rule of console_write, not of uart_putc.
    for (std::int32_t c : {0x41, 0x141, -128, -1, 0}) {
        fake_hal::reset();
        uart_putc(c);
        EXPECT_EQ(fake_hal::thr_words(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(c)});
    }
}

TEST_F(UartTest, LineFeedGivesReadStoreReadThenReadStoreRead)
{
    console_write(0, "\n", 1);
    EXPECT_EQ(fake_hal::events(),
              (std::vector<Event>{read(), store(0x0A), read(), read(), store(0x0D), read()}));
}

TEST_F(UartTest, BusyTransmitterIsAwaitedBeforeAndAfterTheStore)
{
    // The first three values feed the wait before the store, the last two the wait after it.
    fake_hal::script_lsr({0x00, 0x00, 0x20, 0x00, 0x20});
    uart_putc('A');
    EXPECT_EQ(fake_hal::events(),
              (std::vector<Event>{read(0x00), read(0x00), read(0x20), store(0x41), read(0x00), read(0x20)}));
}

// Only bit 5 of the line status counts: values without it keep the wait
// going, values with it end the wait.
TEST_F(UartTest, OnlyBitFiveOfTheLineStatusEndsAWait)
{
    // 0x40 would end a wait that only tests for nonzero, and 0xFFFFFFDF has every bit set except
    // bit 5. On the ready side, 0x20 would hang a comparison with 0x60.
    for (std::uint32_t busy : {0x00u, 0x40u, 0xFFFFFFDFu}) {
        for (std::uint32_t ready : {0x20u, 0x60u, 0xFFu}) {
            fake_hal::reset();
            fake_hal::script_lsr({busy, busy, ready, busy, ready});
            uart_putc('z');
            EXPECT_EQ(fake_hal::events(), (std::vector<Event>{read(busy), read(busy), read(ready), store('z'),
                                                              read(busy), read(ready)}))
                << std::hex << "busy 0x" << busy << " ready 0x" << ready;
        }
    }
}

TEST_F(UartTest, IgnoredFirstWordChangesNothing)
{
    const char bytes[] = "x\ny";
    console_write(0, bytes, 3);
    const std::vector<Event> with_zero = fake_hal::events();
    for (std::uint32_t ignored : {1u, 0xFFFFFFFFu, 0x80000000u}) {
        fake_hal::reset();
        console_write(ignored, bytes, 3);
        EXPECT_EQ(fake_hal::events(), with_zero);
    }
    fake_hal::reset();
    // The rule for a lone NUL must hold for another first word too. The temporary string lives
    // until the call has returned.
    console_write(0xFFFFFFFF, "\0"s.data(), 1);
    EXPECT_TRUE(fake_hal::events().empty());
}

} // namespace
