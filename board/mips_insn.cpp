/*
 * Sorts instruction words into the classes and exception groups that the board asks about, looking
 * at the opcode first and at a second field where the opcode is shared. memory_access is the one
 * table of loads and stores, and kind builds on it, so the two cannot disagree. The functions keep
 * no state.
 */
#include "board/mips_insn.h"

namespace marlune::board::mips {

std::optional<MemoryAccess> memory_access(std::uint32_t insn)
{
    switch (opcode(insn)) {
    case op::lb:
    case op::lbu:
        return MemoryAccess{false, 1};
    case op::lh:
    case op::lhu:
        return MemoryAccess{false, 2};
    case op::lw:
    case op::ll:
    case op::lwc1:
    case op::lwc2:
        return MemoryAccess{false, 4};
    case op::lwl:
    case op::lwr:
        return MemoryAccess{false, 0};
    case op::ldc1:
    case op::ldc2:
        return MemoryAccess{false, 8};
    case op::sb:
        return MemoryAccess{true, 1};
    case op::sh:
        return MemoryAccess{true, 2};
    // sc is classed as a store although it writes only when its reservation still holds.
    case op::sw:
    case op::sc:
    case op::swc1:
    case op::swc2:
        return MemoryAccess{true, 4};
    case op::swl:
    case op::swr:
        return MemoryAccess{true, 0};
    case op::sdc1:
    case op::sdc2:
        return MemoryAccess{true, 8};
    default:
        return std::nullopt;
    }
}

namespace {

Kind special_kind(std::uint32_t insn)
{
    switch (function(insn)) {
    case special::sync:
        return Kind::sync;
    case special::jr:
    case special::jalr:
        return Kind::register_jump;
    default:
        return Kind::other;
    }
}

// In this group rt selects the operation instead of naming a register. The traps on an immediate
// share the opcode and come out as other.
Kind regimm_kind(std::uint32_t insn)
{
    switch (rt(insn)) {
    case regimm::bltz:
    case regimm::bgez:
    case regimm::bltzl:
    case regimm::bgezl:
    case regimm::bltzal:
    case regimm::bgezal:
    case regimm::bltzall:
    case regimm::bgezall:
        return Kind::branch;
    default:
        return Kind::other;
    }
}

} // namespace

Kind kind(std::uint32_t insn)
{
    // Asked first, so the switch below needs no load or store opcodes.
    if (const auto access = memory_access(insn))
        return access->store ? Kind::store : Kind::load;
    switch (opcode(insn)) {
    case op::special:
        return special_kind(insn);
    case op::regimm:
        return regimm_kind(insn);
    case op::j:
    case op::jal:
    case op::jalx:
        return Kind::jump;
    case op::beq:
    case op::bne:
    case op::blez:
    case op::bgtz:
    case op::beql:
    case op::bnel:
    case op::blezl:
    case op::bgtzl:
        return Kind::branch;
    case op::cache:
        return Kind::cache;
    case op::cop0:
        // The low six bits mean a function only when the CO bit is set. 0x42000018 has opcode
        // 0x10, CO set and function 0x18, so it is eret.
        return (insn & cop::co) != 0 && function(insn) == cop::eret ? Kind::eret : Kind::other;
    case op::cop1:
    case op::cop2:
        // The rs field tells a coprocessor branch from moves and arithmetic: 0x45000003 has opcode
        // 0x11 and rs 8, so it is a branch.
        return rs(insn) == cop::bc ? Kind::branch : Kind::other;
    default:
        return Kind::other;
    }
}

bool touches_memory_or_coprocessor(std::uint32_t insn)
{
    const std::uint32_t o = opcode(insn);
    // Every opcode from 0x20 up counts, including reserved ones, so an unfamiliar word there is
    // never taken for plain register work.
    return o >= op::lb || (o >= op::cop0 && o <= op::cop1x);
}

bool is_syscall(std::uint32_t insn)
{
    return opcode(insn) == op::special && function(insn) == special::syscall;
}

bool is_break(std::uint32_t insn)
{
    return opcode(insn) == op::special && function(insn) == special::breakpoint;
}

bool is_trap(std::uint32_t insn)
{
    const std::uint32_t o = opcode(insn);
    return (o == op::special && function(insn) >= special::tge && function(insn) <= special::tne) ||
           (o == op::regimm && rt(insn) >= regimm::tgei && rt(insn) <= regimm::tnei);
}

bool may_overflow(std::uint32_t insn)
{
    const std::uint32_t o = opcode(insn);
    // The unsigned forms, such as addu and addiu, wrap silently and so are not included.
    return (o == op::special && (function(insn) == special::add || function(insn) == special::sub)) ||
           o == op::addi;
}

bool needs_coprocessor(std::uint32_t insn)
{
    const std::uint32_t o = opcode(insn);
    return (o >= op::cop0 && o <= op::cop1x) || o == op::lwc1 || o == op::ldc1 || o == op::swc1 ||
           o == op::sdc1;
}

bool is_reserved(std::uint32_t insn)
{
    // Looks at the major opcode alone; a reserved function inside SPECIAL or REGIMM gives false.
    switch (opcode(insn)) {
    case op::daddi:
    case op::daddiu:
    case op::ldl:
    case op::ldr:
    case op::lwu:
    case op::lld:
    case op::ld:
    case op::reserved:
    case op::scd:
    case op::sd:
        return true;
    default:
        return false;
    }
}

} // namespace marlune::board::mips
