// Decoding of the MIPS32 instructions the board has to recognise: loads and
// stores with the access each makes, cache, sync, eret, branches and jumps,
// and the instructions that can raise each exception the board locates.
// Plain functions of the instruction word; no emulator involved.
#pragma once

#include <cstdint>
#include <optional>

namespace marlune::board::mips {

// ---- fields -------------------------------------------------------------------

// The major opcode, bits 31..26.
constexpr std::uint32_t opcode(std::uint32_t insn) { return insn >> 26; }
// rs, bits 25..21: the base register of a load, store or cache; the target of jr and jalr.
constexpr unsigned rs(std::uint32_t insn) { return (insn >> 21) & 31; }
// rt, bits 20..16: the cache operation; the function of a REGIMM instruction.
constexpr unsigned rt(std::uint32_t insn) { return (insn >> 16) & 31; }
// rd, bits 15..11: the coprocessor register of mfc0 and mtc0.
constexpr unsigned rd(std::uint32_t insn) { return (insn >> 11) & 31; }
// sa, bits 10..6: the stype of sync.
constexpr unsigned sa(std::uint32_t insn) { return (insn >> 6) & 31; }
// The function of a SPECIAL or coprocessor instruction, bits 5..0.
constexpr std::uint32_t function(std::uint32_t insn) { return insn & 0x3F; }
// The signed 16-bit immediate, bits 15..0: the offset of a load, store or cache.
constexpr std::int32_t immediate(std::uint32_t insn) { return static_cast<std::int16_t>(insn & 0xFFFF); }

// ---- field values -------------------------------------------------------------

// Major opcodes.
namespace op {
constexpr std::uint32_t special = 0x00, regimm = 0x01, j = 0x02, jal = 0x03;
constexpr std::uint32_t beq = 0x04, bne = 0x05, blez = 0x06, bgtz = 0x07;
constexpr std::uint32_t addi = 0x08;
constexpr std::uint32_t cop0 = 0x10, cop1 = 0x11, cop2 = 0x12, cop1x = 0x13;
constexpr std::uint32_t beql = 0x14, bnel = 0x15, blezl = 0x16, bgtzl = 0x17;
constexpr std::uint32_t jalx = 0x1D;
constexpr std::uint32_t lb = 0x20, lh = 0x21, lwl = 0x22, lw = 0x23, lbu = 0x24, lhu = 0x25, lwr = 0x26;
constexpr std::uint32_t sb = 0x28, sh = 0x29, swl = 0x2A, sw = 0x2B, swr = 0x2E, cache = 0x2F;
constexpr std::uint32_t ll = 0x30, lwc1 = 0x31, lwc2 = 0x32, ldc1 = 0x35, ldc2 = 0x36;
constexpr std::uint32_t sc = 0x38, swc1 = 0x39, swc2 = 0x3A, sdc1 = 0x3D, sdc2 = 0x3E;
// Opcodes of MIPS64 instructions, reserved on a MIPS32 core.
constexpr std::uint32_t daddi = 0x18, daddiu = 0x19, ldl = 0x1A, ldr = 0x1B, lwu = 0x27;
constexpr std::uint32_t lld = 0x34, ld = 0x37, scd = 0x3C, sd = 0x3F;
// Reserved in MIPS32 and MIPS64 alike.
constexpr std::uint32_t reserved = 0x3B;
} // namespace op

// Functions of SPECIAL instructions.
namespace special {
constexpr std::uint32_t jr = 0x08, jalr = 0x09, syscall = 0x0C, breakpoint = 0x0D, sync = 0x0F;
constexpr std::uint32_t add = 0x20, sub = 0x22;
constexpr std::uint32_t tge = 0x30, tne = 0x36; // the traps on two registers lie between
} // namespace special

// REGIMM functions (the rt field).
namespace regimm {
constexpr unsigned bltz = 0x00, bgez = 0x01, bltzl = 0x02, bgezl = 0x03;
constexpr unsigned tgei = 0x08, tnei = 0x0E; // the traps on an immediate lie between
constexpr unsigned bltzal = 0x10, bgezal = 0x11, bltzall = 0x12, bgezall = 0x13;
} // namespace regimm

// Coprocessor instructions: the rs field, and the function of a COP0 instruction with the CO bit.
namespace cop {
constexpr unsigned mf = 0x00, mt = 0x04, bc = 0x08;
constexpr std::uint32_t co = 1u << 25;
constexpr std::uint32_t eret = 0x18;
} // namespace cop

// ---- classes -------------------------------------------------------------------

enum class Kind {
    other,
    load,          // every instruction that memory_access() gives as a load
    store,         // every instruction that memory_access() gives as a store
    cache,         // cache
    sync,          // sync
    eret,          // eret
    branch,        // a pc-relative branch: beq ... bgtzl, the REGIMM branches, bc1 and bc2
    jump,          // j, jal, jalx
    register_jump, // jr, jalr
};

// The class of an instruction word.
Kind kind(std::uint32_t insn);

// The memory a load or store accesses: `width` bytes at the effective
// address, or 0 for lwl, lwr, swl and swr, which touch part of the aligned
// word holding the address.
struct MemoryAccess {
    bool store = false;
    std::uint32_t width = 0;
    bool operator==(const MemoryAccess&) const = default;
};

// The access of a load or store (coprocessor ones included); nullopt for
// any other instruction.
std::optional<MemoryAccess> memory_access(std::uint32_t insn);

// The address a load, store or cache accesses when its base register holds `base`.
constexpr std::uint32_t effective_address(std::uint32_t insn, std::uint32_t base)
{
    return base + static_cast<std::uint32_t>(immediate(insn));
}

// Whether the instruction may touch memory or a coprocessor: every load,
// store, cache and pref, and every coprocessor instruction.
bool touches_memory_or_coprocessor(std::uint32_t insn);

// ---- what can raise an exception --------------------------------------------------

bool is_syscall(std::uint32_t insn);
bool is_break(std::uint32_t insn);
// tge ... tne and tgei ... tnei.
bool is_trap(std::uint32_t insn);
// add, sub and addi: the instructions that trap on signed overflow.
bool may_overflow(std::uint32_t insn);
// The instructions that raise coprocessor unusable while their coprocessor is
// disabled: the COP0, COP1, COP2 and COP1X groups and the FPU loads and stores.
bool needs_coprocessor(std::uint32_t insn);
// The reserved major opcodes (see op::daddi ... op::reserved).
bool is_reserved(std::uint32_t insn);

// ---- encodings the board writes ---------------------------------------------------

// mfc0 rt, rd, sel
constexpr std::uint32_t mfc0(unsigned rt, unsigned rd, unsigned sel)
{
    return op::cop0 << 26 | cop::mf << 21 | rt << 16 | rd << 11 | sel;
}

// mtc0 rt, rd, sel
constexpr std::uint32_t mtc0(unsigned rt, unsigned rd, unsigned sel)
{
    return op::cop0 << 26 | cop::mt << 21 | rt << 16 | rd << 11 | sel;
}

// ehb: sll zero, zero, 3.
constexpr std::uint32_t ehb = 3u << 6;

} // namespace marlune::board::mips
