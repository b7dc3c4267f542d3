// Instruction decoding, on words assembled by the cross assembler.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "board/mips_insn.h"

namespace marlune::board::mips {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to be in the namespace of Kind.
// Without it, a failed comparison would not show the kind by name.
void PrintTo(Kind kind, std::ostream* os)
{
    // The value of the enumerator is the index, so the names must stay in the order of Kind. A new
    // enumerator needs a string at its own position, or the lookup gives a wrong name or runs past
    // the array.
    static const char* const names[] = {"other", "load",   "store", "cache",        "sync",
                                        "eret",  "branch", "jump",  "register_jump"};
    *os << names[static_cast<int>(kind)];
}

// A width of 0 is printed as it is, so a failing lwl shows up as "load of 0".
void PrintTo(const MemoryAccess& a, std::ostream* os)
{
    *os << (a.store ? "store of " : "load of ") << a.width;
}

} // namespace marlune::board::mips

namespace {

using namespace marlune::board::mips;

// Typed as an optional, so that the rows can mix it with load() and store() and compare it
// directly with the result of memory_access.
constexpr std::optional<MemoryAccess> no_access = std::nullopt;
// The rows for lwl and lwr pass width 0, because the number of bytes these transfer depends on the
// address. The rows for swl and swr do the same with store().
constexpr MemoryAccess load(std::uint32_t width) { return {false, width}; }
constexpr MemoryAccess store(std::uint32_t width) { return {true, width}; }

// One instruction word and what the decoder must make of it. In 0x8109FFFC, "lb $t1, -4($t0)", the
// top six bits are 0x20, the next five give base 8 ($t0), and the low half 0xFFFC is -4 as a
// signed number.
struct Decoding {
    const char* text;
    std::uint32_t word;
    Kind kind;
    std::optional<MemoryAccess> access;
    // Compared only for loads, stores, cache operations and register jumps. Other rows hold 0 here
    // whatever the word contains.
    unsigned base;       // rs: the base register, or the target of a register jump
    // Compared only where the instruction forms an address. The branch rows hold 0 although their
    // words carry a displacement.
    std::int32_t offset; // the signed immediate
};

void PrintTo(const Decoding& d, std::ostream* os) { *os << d.text; }

class Decodes : public ::testing::TestWithParam<Decoding> {};

TEST_P(Decodes, ClassAccessAndAddressFields)
{
    const Decoding& d = GetParam();
    EXPECT_EQ(kind(d.word), d.kind);
    // Checked for each row, so an instruction without a data access must give an empty optional.
    // This includes cache, which forms an address but counts neither as a load nor as a store.
    EXPECT_EQ(memory_access(d.word), d.access);
    // These three kinds share the layout of base register plus signed 16-bit offset.
    const bool addresses = d.kind == Kind::load || d.kind == Kind::store || d.kind == Kind::cache;
    // A register jump has its target register in the same field as the base, but no offset to
    // check. Branches are left out: "beq $t0, $t1, .+8" has 8 in that field, while its row says 0.
    if (addresses || d.kind == Kind::register_jump) {
        EXPECT_EQ(rs(d.word), d.base);
    }
    if (addresses) {
        EXPECT_EQ(immediate(d.word), d.offset);
        // The offset is added modulo 2^32, which the cast to unsigned makes well defined for
        // negative values. With offset -4 the expected address is 0x80001000 - 4 = 0x80000FFC.
        EXPECT_EQ(effective_address(d.word, 0x80001000), 0x80001000u + static_cast<std::uint32_t>(d.offset));
        EXPECT_TRUE(touches_memory_or_coprocessor(d.word));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    LoadsAndStores, Decodes,
    ::testing::Values(Decoding{"lb $t1, -4($t0)", 0x8109FFFC, Kind::load, load(1), 8, -4},
                      Decoding{"lbu $v0, 3($a0)", 0x90820003, Kind::load, load(1), 4, 3},
                      Decoding{"lh $t2, 2($sp)", 0x87AA0002, Kind::load, load(2), 29, 2},
                      Decoding{"lhu $t3, -2($gp)", 0x978BFFFE, Kind::load, load(2), 28, -2},
                      Decoding{"lw $ra, 28($sp)", 0x8FBF001C, Kind::load, load(4), 29, 28},
                      Decoding{"lwl $t1, 1($t0)", 0x89090001, Kind::load, load(0), 8, 1},
                      Decoding{"lwr $t1, 4($t0)", 0x99090004, Kind::load, load(0), 8, 4},
                      Decoding{"ll $t4, 0($a1)", 0xC0AC0000, Kind::load, load(4), 5, 0},
                      Decoding{"lwc1 $f2, 8($sp)", 0xC7A20008, Kind::load, load(4), 29, 8},
                      Decoding{"ldc1 $f4, 16($s0)", 0xD6040010, Kind::load, load(8), 16, 16},
                      Decoding{"lwc2 $1, 12($a2)", 0xC8C1000C, Kind::load, load(4), 6, 12},
                      Decoding{"sb $zero, 1($a0)", 0xA0800001, Kind::store, store(1), 4, 1},
                      Decoding{"sh $t1, -6($t0)", 0xA509FFFA, Kind::store, store(2), 8, -6},
                      Decoding{"sw $t1, -4($t2)", 0xAD49FFFC, Kind::store, store(4), 10, -4},
                      Decoding{"swl $t1, 0($t0)", 0xA9090000, Kind::store, store(0), 8, 0},
                      Decoding{"swr $t1, 3($t0)", 0xB9090003, Kind::store, store(0), 8, 3},
                      Decoding{"sc $t4, 0($a1)", 0xE0AC0000, Kind::store, store(4), 5, 0},
                      Decoding{"swc1 $f2, 8($sp)", 0xE7A20008, Kind::store, store(4), 29, 8},
                      Decoding{"sdc1 $f4, -8($s0)", 0xF604FFF8, Kind::store, store(8), 16, -8}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    ControlAndSystem, Decodes,
    ::testing::Values(Decoding{"cache 0x15, 0($t0)", 0xBD150000, Kind::cache, no_access, 8, 0},
                      Decoding{"cache 0x10, -32($t0)", 0xBD10FFE0, Kind::cache, no_access, 8, -32},
                      Decoding{"sync", 0x0000000F, Kind::sync, no_access, 0, 0},
                      Decoding{"sync 4", 0x0000010F, Kind::sync, no_access, 0, 0},
                      Decoding{"eret", 0x42000018, Kind::eret, no_access, 0, 0},
                      Decoding{"beq $t0, $t1, .+8", 0x11090001, Kind::branch, no_access, 0, 0},
                      Decoding{"bne $t2, $t3, .-16", 0x154BFFFB, Kind::branch, no_access, 0, 0},
                      Decoding{"b .", 0x1000FFFF, Kind::branch, no_access, 0, 0},
                      Decoding{"bal .+4", 0x04110000, Kind::branch, no_access, 0, 0},
                      Decoding{"bgez $a0, .+8", 0x04810001, Kind::branch, no_access, 0, 0},
                      Decoding{"bltzal $a1, .+8", 0x04B00001, Kind::branch, no_access, 0, 0},
                      Decoding{"beqzl $t0, .+8", 0x51000001, Kind::branch, no_access, 0, 0},
                      Decoding{"bc1f .+8", 0x45000001, Kind::branch, no_access, 0, 0},
                      Decoding{"j", 0x08018000, Kind::jump, no_access, 0, 0},
                      Decoding{"jal", 0x0C018040, Kind::jump, no_access, 0, 0},
                      Decoding{"jr $ra", 0x03E00008, Kind::register_jump, no_access, 31, 0},
                      Decoding{"jalr $t9", 0x0320F809, Kind::register_jump, no_access, 25, 0},
                      Decoding{"jr.hb $t0", 0x01000408, Kind::register_jump, no_access, 8, 0}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Others, Decodes,
    ::testing::Values(Decoding{"nop", 0x00000000, Kind::other, no_access, 0, 0},
                      Decoding{"ehb", 0x000000C0, Kind::other, no_access, 0, 0},
                      Decoding{"addiu $sp, $sp, -32", 0x27BDFFE0, Kind::other, no_access, 0, 0},
                      Decoding{"lui $t1, 0x8180", 0x3C098180, Kind::other, no_access, 0, 0},
                      Decoding{"pref 0, 64($a0)", 0xCC800040, Kind::other, no_access, 0, 0},
                      Decoding{"mfc0 $t0, $12", 0x40086000, Kind::other, no_access, 0, 0},
                      Decoding{"mtc0 $t0, $16", 0x40888000, Kind::other, no_access, 0, 0},
                      Decoding{"syscall", 0x0000000C, Kind::other, no_access, 0, 0}));
// clang-format on

TEST(DecodeFields, CacheOperationAndSyncType)
{
    // A cache instruction carries its operation in the five bits where other instructions name rt:
    // the half 0xBD15 ends in 10101, which is 0x15.
    EXPECT_EQ(rt(0xBD150000), 0x15u); // cache 0x15, 0($t0)
    EXPECT_EQ(rt(0xBD10FFE0), 0x10u); // cache 0x10, -32($t0)
    EXPECT_EQ(sa(0x0000000F), 0u);    // sync
    // The sync type is in bits 6 to 10, so 0x10F >> 6 gives 4.
    EXPECT_EQ(sa(0x0000010F), 4u);    // sync 4
}

// This property does not follow from Kind alone. The pref word 0xCC800040 is Kind::other and the
// bc1f word 0x45000001 is Kind::branch, yet both must give true, while an ordinary branch such as
// 0x1000FFFF must give false.
TEST(DecodeFields, TouchesMemoryOrCoprocessorOnlyForThoseInstructions)
{
    // The u suffix gives all constants one type, which the braced list needs. Without it
    // 0x40086000 would be an int and 0xCC800040 unsigned, and the loop would not compile.
    for (std::uint32_t word : {0x40086000u, 0x40888000u, 0x42000018u, 0xCC800040u, 0xC7A20008u, 0x45000001u})
        EXPECT_TRUE(touches_memory_or_coprocessor(word)) << std::hex << word;
    // The syscall word 0x0000000C belongs here: it raises an exception, but without using memory
    // or a coprocessor.
    for (std::uint32_t word : {0x00000000u, 0x000000C0u, 0x27BDFFE0u, 0x00851021u, 0x3C098180u, 0x1000FFFFu,
                               0x03E00008u, 0x08018000u, 0x0000000Cu})
        EXPECT_FALSE(touches_memory_or_coprocessor(word)) << std::hex << word;
}

// The instructions behind each exception the board locates.
struct Raises {
    const char* text;
    std::uint32_t word;
    // The rows fill these by position, so their order must match the rows. At most one is true in
    // a row.
    bool syscall, breakpoint, trap, overflow, coprocessor, reserved;
};

void PrintTo(const Raises& r, std::ostream* os) { *os << r.text; }

// Several rows have no true flag at all. They are close relatives of rows that do, such as addu
// beside add and bgez beside tgei, and catch a predicate that matches too much.
class MayRaise : public ::testing::TestWithParam<Raises> {};

// All six predicates run on each word, so a word accepted by a second predicate fails as well. For
// add (0x00851020) only may_overflow may be true; addu differs from it in the lowest bit alone and
// must give false.
TEST_P(MayRaise, OnlyItsOwnExceptions)
{
    const Raises& r = GetParam();
    EXPECT_EQ(is_syscall(r.word), r.syscall);
    EXPECT_EQ(is_break(r.word), r.breakpoint);
    EXPECT_EQ(is_trap(r.word), r.trap);
    EXPECT_EQ(may_overflow(r.word), r.overflow);
    // This covers coprocessor 0 as well as the FPU: mfc0 and eret are expected to give true, just
    // like lwc1 and bc1f.
    EXPECT_EQ(needs_coprocessor(r.word), r.coprocessor);
    EXPECT_EQ(is_reserved(r.word), r.reserved);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Words, MayRaise,
    ::testing::Values(Raises{"syscall", 0x0000000C, true, false, false, false, false, false},
                      Raises{"break", 0x0000000D, false, true, false, false, false, false},
                      Raises{"teq $t0, $t1", 0x01090034, false, false, true, false, false, false},
                      Raises{"tne $zero, $t0", 0x00080036, false, false, true, false, false, false},
                      Raises{"tgei $a0, 5", 0x04880005, false, false, true, false, false, false},
                      Raises{"tnei $a1, -1", 0x04AEFFFF, false, false, true, false, false, false},
                      Raises{"bgez $a0, .+8", 0x04810001, false, false, false, false, false, false},
                      Raises{"add $v0, $a0, $a1", 0x00851020, false, false, false, true, false, false},
                      Raises{"sub $v0, $a0, $a1", 0x00851022, false, false, false, true, false, false},
                      Raises{"addi $t0, $t0, 1", 0x21080001, false, false, false, true, false, false},
                      Raises{"addu $v0, $a0, $a1", 0x00851021, false, false, false, false, false, false},
                      Raises{"subu $v0, $a0, $a1", 0x00851023, false, false, false, false, false, false},
                      Raises{"addiu $sp, $sp, -32", 0x27BDFFE0, false, false, false, false, false, false},
                      Raises{"mfc0 $t0, $12", 0x40086000, false, false, false, false, true, false},
                      Raises{"eret", 0x42000018, false, false, false, false, true, false},
                      Raises{"bc1f .+8", 0x45000001, false, false, false, false, true, false},
                      Raises{"lwc1 $f2, 8($sp)", 0xC7A20008, false, false, false, false, true, false},
                      Raises{"sdc1 $f4, -8($s0)", 0xF604FFF8, false, false, false, false, true, false},
                      Raises{"lw $ra, 28($sp)", 0x8FBF001C, false, false, false, false, false, false},
                      Raises{"daddi (opcode 0x18)", 0x60000000, false, false, false, false, false, true},
                      Raises{"ldr (opcode 0x1b)", 0x6C000000, false, false, false, false, false, true},
                      Raises{"lwu (opcode 0x27)", 0x9C000000, false, false, false, false, false, true},
                      Raises{"ld (opcode 0x37)", 0xDC000000, false, false, false, false, false, true},
                      Raises{"opcode 0x3b", 0xEC000000, false, false, false, false, false, true},
                      Raises{"sd (opcode 0x3f)", 0xFC000000, false, false, false, false, false, true},
                      Raises{"lui $t1, 0x8180", 0x3C098180, false, false, false, false, false, false}));
// clang-format on

TEST(Encode, Cp0MovesAndEhbMatchTheAssembler)
{
    // The arguments are the general register, the CP0 register and the select number. Here 8 << 16
    // gives 0x00080000 and 12 << 11 gives 0x6000, which together with 0x40000000 make 0x40086000.
    EXPECT_EQ(mfc0(8, 12, 0), 0x40086000u); // mfc0 $t0, $12
    EXPECT_EQ(mtc0(8, 16, 0), 0x40888000u); // mtc0 $t0, $16
    EXPECT_EQ(mfc0(1, 16, 1), 0x40018001u); // mfc0 $1, $16, 1
    // Nonzero values in all three places show that no field spills into another: 19 << 11 is
    // 0x9800, and select 7 fills the low three bits to give 0x9807.
    EXPECT_EQ(mtc0(1, 19, 7), 0x40819807u); // mtc0 $1, $19, 7
    EXPECT_EQ(ehb, 0x000000C0u);
    // The decoder must read back the same registers that the encoder put in, so both agree on the
    // field positions.
    EXPECT_EQ(rd(mtc0(1, 19, 7)), 19u);
    EXPECT_EQ(rt(mtc0(1, 19, 7)), 1u);
}

} // namespace
