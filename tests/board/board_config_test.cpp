/*
 * Checks what a Board looks like before and apart from any particular payload: where its RAM ends,
 * which RAM sizes it accepts, and how registers are named, initialised and written. The RAM cases
 * load a small program, point t0 at an address near the end of RAM and run a single routine of it,
 * so the stop reason tells whether the load was served. The register tests run no code at all.
 */
#include <gtest/gtest.h>

#include <set>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

// The cases probe the last word inside RAM and the first one past it. 64 MiB is 0x04000000, so
// through KSEG0 the last word is at 0x83FFFFFC and 0x84000000 faults. The 128 MiB case goes
// through KSEG1.
struct RamCase {
    std::uint32_t ram_size;
    std::uint32_t address; // a word load from here
    StopReason expected;
};

void PrintTo(const RamCase& c, std::ostream* os)
{
    *os << "RAM 0x" << std::hex << c.ram_size << ", load from 0x" << c.address << std::dec;
}

class RamSize : public ::testing::TestWithParam<RamCase> {};

TEST_P(RamSize, EndsWhereConfigured)
{
    const Program program("faults");
    Board board(BoardConfig{.ram_size = GetParam().ram_size});
    board.load_elf(program.bytes);
    board.set_reg("t0", GetParam().address);

    const Stop stop = board.run_from(program.sym("load_unmapped"));

    EXPECT_EQ(stop.reason, GetParam().expected) << describe(stop);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sizes, RamSize,
                         ::testing::Values(RamCase{64u << 20, 0x83FFFFFC, StopReason::halt},
                                           RamCase{64u << 20, 0x84000000, StopReason::fault},
                                           RamCase{32u << 20, 0x81FFFFFC, StopReason::halt},
                                           RamCase{32u << 20, 0x82000000, StopReason::fault},
                                           RamCase{128u << 20, 0xA7FFFFFC, StopReason::halt}));
// clang-format on

TEST(RamSize, MustBeWholePagesBelowTheUart)
{
    // Zero, a size that is no whole number of pages, and sizes above the limit; 0x18001000 is one
    // page more than the largest size accepted below.
    for (std::uint32_t size : {0u, 0x1234u, 0x18001000u, 0x20000000u, 0xFFFFF000u})
        EXPECT_THROW(Board(BoardConfig{.ram_size = size}), BoardError) << size;
    EXPECT_NO_THROW(Board(BoardConfig{.ram_size = 0x18000000}));
}

TEST(Registers, StartDistinct)
{
    Board board;
    std::set<std::uint32_t> seen;
    // Register 0 is left out because it reads as 0. The set reaches reg_lo entries only if no two
    // registers share a starting value.
    for (unsigned n = 1; n <= Board::reg_lo; ++n)
        seen.insert(board.reg(n));
    EXPECT_EQ(seen.size(), Board::reg_lo);
    EXPECT_EQ(board.reg("zero"), 0u);
}

// Names are case-sensitive, fp and s8 are both register 30, and an unknown name yields no number
// instead of throwing.
TEST(Registers, NamesAndNumbers)
{
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"zero", 0},
        {"at", 1},
        {"v1", 3},
        {"a0", 4},
        {"a3", 7},
        {"t0", 8},
        {"t7", 15},
        {"s0", 16},
        {"s7", 23},
        {"t8", 24},
        {"t9", 25},
        {"k0", 26},
        {"k1", 27},
        {"gp", 28},
        {"sp", 29},
        {"fp", 30},
        {"s8", 30},
        {"ra", 31},
        {"hi", Board::reg_hi},
        {"lo", Board::reg_lo},
        {"$0", 0},
        {"$31", 31},
        {"$32", std::nullopt},
        {"t10", std::nullopt},
        {"", std::nullopt},
        {"A0", std::nullopt},
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(Board::reg_number(name), number) << name;
}

TEST(Registers, SetByNameReadByNumber)
{
    Board board;
    board.set_reg("a2", 0xCAFEF00D);
    board.set_reg("hi", 0x12345678);
    // A write to register 0 is accepted without an error but has no effect.
    board.set_reg("zero", 0xFFFFFFFF);
    EXPECT_EQ(board.reg(6), 0xCAFEF00Du);
    EXPECT_EQ(board.reg(Board::reg_hi), 0x12345678u);
    EXPECT_EQ(board.reg(0), 0u);
    EXPECT_THROW(board.set_reg("x9", 0), BoardError);
}

} // namespace
