// Attributing events to instructions, and the halt test, on a scripted CPU
// view: a block of instruction words and register values, no emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "board/attribution.h"
#include "board/halt.h"
#include "board/mips_insn.h"
#include "marlune/cp0.h"

namespace {

using namespace marlune::board;
namespace op = marlune::board::mips::op;

constexpr unsigned t0 = 8, t1 = 9, t2 = 10, t9 = 25;
constexpr std::uint32_t block_start = 0x80060000;

// An I-type instruction: opcode, rs, rt and the 16-bit immediate.
constexpr std::uint32_t itype(std::uint32_t opcode, unsigned rs, unsigned rt, std::int32_t imm)
{
    // The mask keeps the sign bits of a negative immediate out of the register and opcode fields.
    // With rs 8, rt 9 and imm 2 the parts are 0x01000000, 0x00090000 and 0x0002, so the low 26
    // bits read 0x01090002.
    return opcode << 26 | rs << 21 | rt << 16 | (static_cast<std::uint32_t>(imm) & 0xFFFF);
}

constexpr std::uint32_t nop = 0x00000000;
constexpr std::uint32_t syscall = 0x0000000C;
constexpr std::uint32_t jr_t9 = 0x03200008;
constexpr std::uint32_t addiu_t1 = 0x25290001;    // addiu $t1, $t1, 1
// The offset field is -1 and counts words from the delay slot, so the target is pc + 4 - 4, the
// branch itself. The word placed after it in a block is its delay slot.
constexpr std::uint32_t branch_self = 0x1000FFFF; // b .

// Nothing is executed here: tests write the public fields directly, the code under test reads them
// through the const overrides, and registers and memory change only when a test changes them.
class FakeCpu final : public CpuView {
public:
    std::map<std::uint32_t, std::uint32_t> memory;
    // General registers come first, by number; hi and lo follow, which is why a test below moves
    // index 33.
    std::uint32_t regs[snapshot_registers] = {};
    // Lies outside the blocks that the tests place, so an answer that fell back to the pc cannot
    // be mistaken for one taken from the block.
    std::uint32_t pc_now = 0x80123450;
    std::uint32_t status_now = 0;

    // Places `words` from block_start and returns the block they make.
    RunningBlock place(const std::vector<std::uint32_t>& words, std::uint32_t start = block_start)
    {
        for (std::size_t i = 0; i < words.size(); ++i)
            memory[start + 4 * static_cast<std::uint32_t>(i)] = words[i];
        // The size is in bytes, so seven words give 28. The block is marked known; tests of the
        // unknown case clear that flag afterwards.
        return {true, start, 4 * static_cast<std::uint32_t>(words.size())};
    }

    std::optional<std::uint32_t> fetch(std::uint32_t vaddr) const override
    {
        const auto it = memory.find(vaddr);
        if (it == memory.end())
            return std::nullopt;
        return it->second;
    }
    std::uint32_t gpr(unsigned n) const override { return regs[n]; }
    void snapshot(std::uint32_t out[snapshot_registers]) const override
    {
        std::copy(regs, regs + snapshot_registers, out);
    }
    std::uint32_t pc() const override { return pc_now; }
    std::uint32_t status() const override { return status_now; }
};

// ---- loads and stores ------------------------------------------------------------

struct AccessCase {
    const char* name;
    bool store;
    // With `physical` set, the instructions' virtual addresses have to be translated before they
    // are compared: the store to 0xA0002004 in KSEG1 matches 0x00002004.
    std::uint64_t address;
    unsigned size;
    bool physical;
    // Counts from 0, in block order, among the instructions that fit.
    std::uint32_t k;
    std::uint32_t pc;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class AccessPc : public ::testing::TestWithParam<AccessCase> {};

// Direction, address and width must all fit. Word stores to 0xA0002000 stand at +0x04 and +0x10,
// so k 0 and 1 select those and k 5 stays at +0x10. The swl at 0xA0002009 belongs to the aligned
// word 0xA0002008 to 0xA000200B, so a one-byte store at 0xA000200B is pinned to it. When nothing
// fits, the block start is the answer.
TEST_P(AccessPc, IsTheKthInstructionThatFitsAddressAndWidth)
{
    FakeCpu cpu;
    cpu.regs[t0] = 0x80001000;
    cpu.regs[t2] = 0xA0002000; // stores go through KSEG1
    const RunningBlock block = cpu.place({
        itype(op::lw, t0, t1, 0),  // +0x00
        itype(op::sw, t2, t1, 0),  // +0x04
        itype(op::sb, t2, t1, 0),  // +0x08
        itype(op::sw, t2, t1, 4),  // +0x0c
        itype(op::sw, t2, t1, 0),  // +0x10
        itype(op::swl, t2, t1, 9), // +0x14
        nop,
    });
    const AccessCase& c = GetParam();
    EXPECT_EQ(access_pc(block, cpu, c.store, c.address, c.size, c.physical, c.k), c.pc);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessPc,
    ::testing::Values(
        AccessCase{"load", false, 0x80001000, 4, false, 0, block_start},
        AccessCase{"first_word_store", true, 0xA0002000, 4, false, 0, block_start + 0x04},
        AccessCase{"second_word_store", true, 0xA0002000, 4, false, 1, block_start + 0x10},
        AccessCase{"past_the_last_takes_the_last", true, 0xA0002000, 4, false, 5, block_start + 0x10},
        AccessCase{"byte_store_by_width", true, 0xA0002000, 1, false, 0, block_start + 0x08},
        AccessCase{"store_by_offset", true, 0xA0002004, 4, false, 0, block_start + 0x0C},
        AccessCase{"physical_address", true, 0x00002004, 4, true, 0, block_start + 0x0C},
        AccessCase{"partial_word_fits_its_aligned_word", true, 0xA000200B, 1, false, 0, block_start + 0x14},
        AccessCase{"no_load_there_gives_the_block_start", false, 0xA0002000, 4, false, 0, block_start},
        AccessCase{"wrong_width_gives_the_block_start", true, 0xA0002004, 2, false, 0, block_start}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(AccessPc, WithoutAKnownBlockIsThePc)
{
    // All registers are 0, so the sw writes the word at address 0 and would fit the access asked
    // for. Expecting pc_now shows that a cleared `known` flag overrides even a matching
    // instruction.
    FakeCpu cpu;
    RunningBlock block = cpu.place({itype(op::sw, t2, t1, 0)});
    block.known = false;
    EXPECT_EQ(access_pc(block, cpu, true, 0, 4, false), cpu.pc_now);
}

// The index starts at 0 and skips the loads and the nop, so the sb at +0x04 is number 0 and the sw
// at +0x0C number 1. Number 2 is past the last and stays at +0x0C, but a block with no store at
// all has no answer.
TEST(NthStore, CountsStoreInstructionsOnly)
{
    FakeCpu cpu;
    const RunningBlock block = cpu.place({itype(op::lw, t0, t1, 0), itype(op::sb, t2, t1, 0), nop,
                                          itype(op::sw, t2, t1, 8), itype(op::lw, t0, t1, 4)});
    EXPECT_EQ(nth_store(block, cpu, 0), block_start + 0x04);
    EXPECT_EQ(nth_store(block, cpu, 1), block_start + 0x0C);
    EXPECT_EQ(nth_store(block, cpu, 2), block_start + 0x0C);
    const RunningBlock no_stores = cpu.place({nop, itype(op::lw, t0, t1, 0)}, 0x80070000);
    EXPECT_EQ(nth_store(no_stores, cpu, 0), std::nullopt);
}

// ---- exceptions ------------------------------------------------------------------

struct ExceptionCase {
    const char* name;
    std::vector<std::uint32_t> words;
    std::uint32_t start;
    std::uint32_t status;
    std::uint32_t number;
    std::uint32_t pc;
    std::uint32_t address;
    std::string detail;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.name; }

class LocateException : public ::testing::TestWithParam<ExceptionCase> {};

// The registers are set so that the operands show which instruction could raise the exception. In
// misaligned_load the lw at +4 reads 0x80001000 and is passed over; the one at +8 reads 0x80001002
// and is chosen. In kernel_load_from_kseg0_is_not_it the lbu is legal in kernel mode, so the blame
// moves on to the misaligned target of the jr. When nothing fits, as in the overflow case, the
// block start is reported and the detail names the block.
TEST_P(LocateException, PinsItToTheInstructionOrFetchThatRaisedIt)
{
    const ExceptionCase& c = GetParam();
    FakeCpu cpu;
    cpu.status_now = c.status;
    cpu.regs[t0] = 0x80001000;
    // KSEG2 is mapped, so an access here can miss in the TLB. The tlb_store case passes over its
    // first sw because KSEG0 does not go through the TLB.
    cpu.regs[t2] = 0xC0000000; // needs the TLB
    cpu.regs[t9] = 0x80060102; // a misaligned jump target
    const RunningBlock block = cpu.place(c.words, c.start);

    const LocatedFault f = locate_exception(block, cpu, c.number);

    EXPECT_EQ(f.pc, c.pc);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.detail, c.detail);
}

// Loads and fetches share this exception number, so the cases where the fetch itself faulted
// append " on instruction fetch" to tell them apart.
const std::string adel = "CPU exception: address error on load or fetch (AdEL)";
// User mode also needs EXL and ERL clear, as they are here; either bit would mean kernel mode
// whatever KSU says.
constexpr std::uint32_t user = MARLUNE_STATUS_KSU_USER;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LocateException,
    ::testing::Values(ExceptionCase{"misaligned_block_start",
                                    {nop},
                                    block_start + 2,
                                    0,
                                    exc::adel,
                                    block_start + 2,
                                    block_start + 2,
                                    adel + " on instruction fetch"},
                      ExceptionCase{"user_fetch_from_kseg0",
                                    {nop},
                                    block_start,
                                    user,
                                    exc::adel,
                                    block_start,
                                    block_start,
                                    adel + " on instruction fetch"},
                      ExceptionCase{"misaligned_load",
                                    {nop, itype(op::lw, t0, t1, 0), itype(op::lw, t0, t1, 2)},
                                    block_start,
                                    0,
                                    exc::adel,
                                    block_start + 8,
                                    0x80001002,
                                    adel},
                      ExceptionCase{"user_load_from_kseg0",
                                    {nop, itype(op::lbu, t0, t1, 1)},
                                    0x00400000,
                                    user,
                                    exc::adel,
                                    0x00400004,
                                    0x80001001,
                                    adel},
                      ExceptionCase{"kernel_load_from_kseg0_is_not_it",
                                    {itype(op::lbu, t0, t1, 1), jr_t9, nop},
                                    block_start,
                                    0,
                                    exc::adel,
                                    0x80060102,
                                    0x80060102,
                                    adel + " on instruction fetch"},
                      ExceptionCase{"misaligned_store",
                                    {itype(op::sh, t0, t1, 0), itype(op::sh, t0, t1, 3)},
                                    block_start,
                                    0,
                                    exc::ades,
                                    block_start + 4,
                                    0x80001003,
                                    "CPU exception: address error on store (AdES)"},
                      ExceptionCase{"tlb_store",
                                    {itype(op::sw, t0, t1, 0), itype(op::sw, t2, t1, 8)},
                                    block_start,
                                    0,
                                    exc::tlbs,
                                    block_start + 4,
                                    0xC0000008,
                                    "CPU exception: TLB miss on store (TLBS)"},
                      ExceptionCase{"syscall",
                                    {nop, addiu_t1, syscall},
                                    block_start,
                                    0,
                                    exc::sys,
                                    block_start + 8,
                                    block_start + 8,
                                    "CPU exception: system call (Sys)"},
                      ExceptionCase{"reserved_opcode",
                                    {nop, op::reserved << 26},
                                    block_start,
                                    0,
                                    exc::ri,
                                    block_start + 4,
                                    block_start + 4,
                                    "CPU exception: reserved instruction (RI)"},
                      ExceptionCase{"nothing_fits",
                                    {nop, addiu_t1, nop},
                                    block_start,
                                    0,
                                    exc::ov,
                                    block_start,
                                    block_start,
                                    "CPU exception: integer overflow (Ov) in the block at 0x80060000"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(LocateException, WithoutAKnownBlockIsTheFetchAtTheRunStart)
{
    FakeCpu cpu;
    RunningBlock block = cpu.place({syscall});
    // With the flag cleared, run_start is what the answer rests on: it becomes both pc and
    // address, and its low bit makes it a misaligned fetch.
    block.known = false;
    block.run_start = 0x80060001;
    const LocatedFault f = locate_exception(block, cpu, exc::adel);
    EXPECT_EQ(f.pc, 0x80060001u);
    EXPECT_EQ(f.address, 0x80060001u);
    EXPECT_EQ(f.detail, "CPU exception: address error on load or fetch (AdEL) on instruction fetch");
}

TEST(ExceptionName, NamesTheModelsNumbers)
{
    EXPECT_EQ(exception_name(exc::cpu), "coprocessor unusable (CpU)");
    EXPECT_EQ(exception_name(exc::tlbl), "TLB miss on load or fetch (TLBL)");
    EXPECT_EQ(exception_name(99), "exception 99");
}

// ---- halt test -------------------------------------------------------------------------

// Feeds runs 2 .. last of a block to the halt test; `between(n)` runs before
// run n is announced. The run number at which it halts, or 0.
template <class Between>
std::uint64_t halts_at(FakeCpu& cpu, const RunningBlock& block, std::uint64_t last, Between between)
{
    HaltTest test;
    for (std::uint64_t n = 2; n <= last; ++n) {
        // `between` stands for what the run did to the registers, so the change must be in place
        // before halting() looks at them.
        between(n);
        if (test.halting(cpu, block.start, block.size, n))
            return n;
    }
    return 0;
}

// Run 2 leaves a snapshot and run 3 is compared with it. The self-branch and the nops change no
// register, so run 3 halts.
TEST(HaltTest, ALoopThatChangesNothingHaltsAtTheFirstComparedRun)
{
    FakeCpu cpu;
    const RunningBlock block = cpu.place({nop, branch_self, nop});
    EXPECT_EQ(halts_at(cpu, block, 100, [](std::uint64_t) {}), 3u);
}

// Runs 41 and 42 already leave the registers equal, yet the halt comes at 65: not every pair of
// neighbouring runs is compared, so a loop that has become still may go on for a while before it
// is noticed.
TEST(HaltTest, ACountingLoopHaltsOnlyOnceItsCounterStops)
{
    FakeCpu cpu;
    const RunningBlock block = cpu.place({addiu_t1, branch_self, nop});
    // The counter moves up to run 40, then stays: 64 and 65 are the next compared pair.
    EXPECT_EQ(halts_at(cpu, block, 100, [&](std::uint64_t n) { cpu.regs[t1] += n <= 40 ? 1 : 0; }), 65u);
    // hi or lo counts as well as a general register.
    EXPECT_EQ(halts_at(cpu, block, 100, [&](std::uint64_t n) { cpu.regs[33] += n <= 40 ? 1 : 0; }), 65u);
}

// The registers hold still for 1000 runs, which would halt the plain loop at run 3. One load,
// store or mfc0 in the block is enough to rule a halt out.
TEST(HaltTest, ABlockWithMemoryOrCoprocessorAccessNeverHalts)
{
    for (std::uint32_t access :
         {itype(op::sw, t0, t1, 0), itype(op::lw, t0, t1, 0), 0x40086000u /* mfc0 */}) {
        FakeCpu cpu;
        const RunningBlock block = cpu.place({access, branch_self, nop});
        EXPECT_EQ(halts_at(cpu, block, 1000, [](std::uint64_t) {}), 0u) << std::hex << access;
    }
}

// Run 3 would halt against the snapshot from run 2, but the reset has dropped it. Run 4 takes the
// new snapshot and run 5 is the first to match it.
TEST(HaltTest, ResetForgetsTheSnapshot)
{
    FakeCpu cpu;
    const RunningBlock block = cpu.place({nop, branch_self, nop});
    HaltTest test;
    EXPECT_FALSE(test.halting(cpu, block.start, block.size, 2));
    test.reset();
    EXPECT_FALSE(test.halting(cpu, block.start, block.size, 3));
    EXPECT_FALSE(test.halting(cpu, block.start, block.size, 4));
    EXPECT_TRUE(test.halting(cpu, block.start, block.size, 5));
}

} // namespace
