/*
 * Runs small routines of one test program that each end in a failing instruction, and checks how
 * the board reports it. A case loads the program, puts an address in t0 and starts at the
 * routine's symbol. The Stop that comes back must give the fault reason, the pc of the failing
 * instruction, the address concerned and a matching description. Further tests cover a TLB miss
 * and a board that is used again after a fault.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

constexpr std::uint32_t aligned_address = 0x80100000;
constexpr std::uint32_t past_ram = 0x84000000; // first address past 64 MiB of RAM
constexpr std::uint32_t rom_addr = 0xBFC00000;

// A row for syscall_insn has address 0, so the pc of syscall_insn_at is also the expected address.
// A row for fetch_jump has a null symbol as well: with t0 = 0x84000000, both pc and address must
// be 0x84000000, because the fetch itself fails there.
struct FaultCase {
    const char* entry; // where the run starts
    std::uint32_t t0;
    const char* at;        // symbol of the failing instruction; nullptr: the pc is t0
    std::uint32_t address; // 0: the same as the pc
    const char* detail;    // part of the description
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.entry << " with t0 = 0x" << std::hex << c.t0 << std::dec;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopAtTheFailingInstructionWithItsAddress)
{
    const FaultCase& c = GetParam();
    const Program program("faults");
    Board board;
    board.load_elf(program.bytes);
    // The registers are set after the load and before the run, so the routine finds its address in
    // t0.
    board.set_reg("t0", c.t0);

    const Stop stop = board.run_from(program.sym(c.entry));

    const std::uint32_t pc = c.at ? program.sym(c.at) : c.t0;
    EXPECT_EQ(stop.reason, StopReason::fault) << describe(stop);
    EXPECT_EQ(stop.pc, pc) << describe(stop);
    // Zero selects the pc, so a row cannot expect a fault at address 0 itself.
    EXPECT_EQ(stop.address, c.address ? c.address : pc) << describe(stop);
    EXPECT_NE(stop.detail.find(c.detail), std::string::npos) << stop.detail;
    // The board must rest on the failing instruction too, not only report it in the Stop.
    EXPECT_EQ(board.pc(), stop.pc);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"load_unmapped", past_ram, "load_unmapped_at", past_ram, "load from unmapped"},
        FaultCase{"load_unmapped", 0xB0000000, "load_unmapped_at", 0xB0000000, "load from unmapped"},
        FaultCase{"load_unmapped", 0xC0000000, "load_unmapped_at", 0xC0000000, "load from unmapped"},
        FaultCase{"store_unmapped", past_ram, "store_unmapped_at", past_ram, "store to unmapped"},
        FaultCase{"store_rom", rom_addr, "store_rom_at", rom_addr, "read-only"},
        FaultCase{"load_unaligned", aligned_address, "load_unaligned_at", aligned_address + 2, "AdEL"},
        FaultCase{"store_unaligned", aligned_address, "store_unaligned_at", aligned_address + 1, "AdES"},
        FaultCase{"load_after_load", aligned_address, "load_after_load_at", aligned_address + 2, "AdEL"},
        FaultCase{"syscall_insn", 0, "syscall_insn_at", 0, "Sys"},
        FaultCase{"break_insn", 0, "break_insn_at", 0, "Bp"},
        FaultCase{"reserved_insn", 0, "reserved_insn_at", 0, "RI"},
        FaultCase{"trap_insn", 0, "trap_insn_at", 0, "Tr"},
        FaultCase{"fetch_jump", past_ram, nullptr, 0, "fetch from unmapped"},
        FaultCase{"fetch_jump", aligned_address + 2, nullptr, 0, "fetch"}),
    [](const auto& info) { return std::string(info.param.entry) + "_" + std::to_string(info.index); });
// clang-format on

TEST(Faults, TlbMissOnceStatusErlIsClear)
{
    // With ERL set (the reset state) kuseg is unmapped; without it, it needs the TLB.
    const Program program("faults");
    Board board;
    board.load_elf(program.bytes);
    board.set_reg("t0", 0x00001000);
    // This value has bit 2 of Status, ERL, clear, so the kuseg address in t0 goes through the TLB,
    // which has no entry for it.
    board.set_status(0x10000000);

    const Stop stop = board.run_from(program.sym("load_unmapped"));

    EXPECT_EQ(stop.reason, StopReason::fault) << describe(stop);
    EXPECT_EQ(stop.pc, program.sym("load_unmapped_at"));
    EXPECT_EQ(stop.address, 0x00001000u);
    EXPECT_NE(stop.detail.find("TLBL"), std::string::npos) << stop.detail;
}

TEST(Faults, BoardRunsOnAfterAFault)
{
    const Program program("faults");
    for (const char* entry : {"load_unmapped", "break_insn", "load_unaligned"}) {
        // Each entry gets a new board, so one fault cannot affect the check of the next.
        Board board;
        board.load_elf(program.bytes);
        // Only the stop reason of this first run is checked, so one t0 value, 0x84000002, can
        // serve all three entries.
        board.set_reg("t0", past_ram + 2);
        ASSERT_EQ(board.run_from(program.sym(entry)).reason, StopReason::fault) << entry;

        // The same board goes on without a new load or reset, and must reach an ordinary halt.
        const Stop stop = board.run_from(program.sym("_start"));

        EXPECT_EQ(stop.reason, StopReason::halt) << entry << ": " << describe(stop);
        // Register 11 is t3, so the default value is looked up by number and the actual one by
        // name.
        EXPECT_EQ(board.reg("t3"), Board::default_reg_value(11) + 1)
            << entry; // the instruction before the fault ran
        // Config must read the same whichever fault came before.
        EXPECT_EQ(board.config(), 0x80008482u) << entry;
    }
}

} // namespace
