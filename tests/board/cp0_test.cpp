/*
 * Checks that coprocessor 0 state set from the host reaches the emulated CPU and can be read back.
 * One group runs a payload that records Status, Config and at in memory as it starts, and compares
 * these words with what was set. The others run no payload: they write registers through set_cp0()
 * or set_config() and check both the value and that the rest of the CPU state is untouched.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

constexpr unsigned kCause = 13, kConfig = 16, kWatchLo = 18, kWatchHi = 19;

struct EntryState {
    std::uint32_t status;
    std::uint32_t config;
};

void PrintTo(const EntryState& e, std::ostream* os)
{
    *os << std::hex << "Status 0x" << e.status << ", Config 0x" << e.config << std::dec;
}

class Cp0AtEntry : public ::testing::TestWithParam<EntryState> {};

// All state is set after load_elf() and before run(). The payload leaves three words from `seen`
// on: Status, Config and at.
TEST_P(Cp0AtEntry, PayloadReadsTheChosenStatusAndConfigAtItsFirstInstructions)
{
    const Program program("cp0");
    Board board;
    board.load_elf(program.bytes);
    board.set_reg("at", 0x0A7A0A7A);
    board.set_status(GetParam().status);
    board.set_config(GetParam().config);

    EXPECT_EQ(board.run().reason, StopReason::halt);

    const std::uint32_t seen = program.sym("seen");
    EXPECT_EQ(board.read_word(seen), GetParam().status);
    EXPECT_EQ(board.read_word(seen + 4), GetParam().config);
    EXPECT_EQ(board.read_word(seen + 8), 0x0A7A0A7Au); // the board's own set-up code left at alone
    // The host's view after the halt must still agree with what the payload saw.
    EXPECT_EQ(board.status(), GetParam().status);
    EXPECT_EQ(board.config(), GetParam().config);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, Cp0AtEntry,
                         ::testing::Values(EntryState{0x20400004, 0x80008482}, // the CPU's reset state
                                           EntryState{0x0040FF05, 0x80008483},
                                           EntryState{0x1040001F, 0x80008480},
                                           EntryState{0x10400000, 0x80008487}));
// clang-format on

TEST(Cp0, ModelTakesOnlyTheK0FieldOfConfig)
{
    Board board;
    // Only the low three bits are taken, here 3. The upper bits of the argument are dropped and
    // the result keeps the model's own 0x80008480.
    board.set_config(0x00248483);
    EXPECT_EQ(board.config(), 0x80008483u);
}

struct Cp0Write {
    unsigned reg;
    std::uint32_t value;
};

void PrintTo(const Cp0Write& w, std::ostream* os)
{
    *os << "register " << w.reg << " := 0x" << std::hex << w.value << std::dec;
}

class Cp0Registers : public ::testing::TestWithParam<Cp0Write> {};

TEST_P(Cp0Registers, OutsideTheRegisterInterfaceReadBackWhatWasWritten)
{
    Board board;
    // A recognisable pc, so that one left inside the ROM code after the access would show.
    board.set_pc(0x80123450);
    board.set_cp0(GetParam().reg, 0, GetParam().value);

    EXPECT_EQ(board.cp0(GetParam().reg), GetParam().value);
    // The ROM code that did it left no trace in the general registers or the pc.
    for (unsigned n = 1; n <= Board::reg_lo; ++n)
        EXPECT_EQ(board.reg(n), Board::default_reg_value(n)) << Board::reg_name(n);
    EXPECT_EQ(board.pc(), 0x80123450u);
    // Instructions run to reach coprocessor 0 are not counted, so they do not use up a run's
    // count.
    EXPECT_EQ(board.instructions(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Registers, Cp0Registers,
                         ::testing::Values(Cp0Write{kCause, 0x00000300}, Cp0Write{kWatchLo, 0x12345678},
                                           Cp0Write{kWatchHi, 0x40000FF8}, Cp0Write{kConfig, 0x80008481}));
// clang-format on

TEST(Cp0, RefusesRegistersThatDoNotExist)
{
    Board board;
    // One past the end in each direction: registers go from 0 to 31 and selects from 0 to 7.
    EXPECT_THROW(board.cp0(32), BoardError);
    EXPECT_THROW(board.set_cp0(16, 8, 0), BoardError);
}

} // namespace
