/*
 * Finds the instruction behind a memory access or a CPU exception by decoding the words of the
 * running block. Each search states the event as a test on one instruction word and hands it to
 * nth_fitting, which walks the block from its start. Effective addresses are recomputed from the
 * registers as they stand at the call, so the caller must ask before the guest runs on. When no
 * instruction fits, the answers fall back step by step to a jump target, the block's start or the
 * pc.
 */
#include "board/attribution.h"

#include <array>

#include "board/address_map.h"
#include "board/mips_insn.h"
#include "marlune/constants.h"
#include "marlune/cp0.h"
#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

// Whether the CPU runs in user mode: KSU says user and neither EXL nor ERL is set.
bool user_mode(std::uint32_t status)
{
    return (status & MARLUNE_STATUS_KSU) == MARLUNE_STATUS_KSU_USER &&
           (status & (MARLUNE_STATUS_EXL | MARLUNE_STATUS_ERL)) == 0;
}

// The target of the register jump (jr, jalr) that ends the block, if any.
std::optional<std::uint32_t> register_jump_target(const RunningBlock& block, const CpuView& cpu)
{
    const auto jump = nth_fitting(block, cpu, 0,
                                  [](std::uint32_t w) { return mips::kind(w) == mips::Kind::register_jump; });
    if (!jump)
        return std::nullopt;
    // The second fetch needs no check: nth_fitting has just read this same word to test it.
    return cpu.gpr(mips::rs(*cpu.fetch(*jump)));
}

} // namespace

std::uint32_t access_pc(const RunningBlock& block, const CpuView& cpu, bool store, std::uint64_t address,
                        unsigned size, bool physical, std::uint32_t k)
{
    const auto found = nth_fitting(block, cpu, k, [&](std::uint32_t w) {
        const auto a = mips::memory_access(w);
        if (!a || a->store != store)
            return false;
        const std::uint32_t ea = mips::effective_address(w, cpu.gpr(mips::rs(w)));
        std::uint64_t where = ea;
        if (physical) {
            // An address in KSEG2 or KSEG3 has no physical address without the TLB, so it cannot
            // be the access sought.
            const auto p = cpu_physical(ea);
            if (!p)
                return false;
            where = *p;
        }
        // Width 0 marks an access without a fixed width; it is matched by its aligned word and
        // `size` is ignored. A reported 0x1002 fits an effective address of 0x1001, since both
        // round down to 0x1000. Other widths must match exactly.
        return a->width == 0 ? (where & ~std::uint64_t{3}) == (address & ~std::uint64_t{3})
                             : a->width == size && where == address;
    });
    return found.value_or(block.known ? block.start : cpu.pc());
}

std::optional<std::uint32_t> nth_store(const RunningBlock& block, const CpuView& cpu, std::uint32_t k)
{
    return nth_fitting(block, cpu, k, [](std::uint32_t w) {
        const auto a = mips::memory_access(w);
        return a && a->store;
    });
}

LocatedFault locate_exception(const RunningBlock& block, const CpuView& cpu, std::uint32_t number)
{
    const std::string what = "CPU exception: " + exception_name(number);
    // Without a known block there are no words to scan, so the recorded start of the run stands in
    // for the pc.
    if (!block.known)
        return {block.run_start, block.run_start, what + " on instruction fetch"};
    const bool user = user_mode(cpu.status());
    const auto bad_fetch = [&](std::uint32_t pc) {
        return (pc & 3) != 0 || (user && pc >= MARLUNE_KSEG0_BASE);
    };

    // A fault of the fetch itself, at the block's start or at the target of
    // the jump that ended the block before.
    if (number == exc::adel && bad_fetch(block.start))
        return {block.start, block.start, what + " on instruction fetch"};

    // Stays empty for exceptions that are not data accesses; the reported address is then the
    // instruction's own pc.
    std::optional<std::uint32_t> data;
    const auto culprit = nth_fitting(block, cpu, 0, [&](std::uint32_t w) {
        const auto access = mips::memory_access(w);
        switch (number) {
        case exc::adel:
        case exc::ades: {
            if (!access || access->store != (number == exc::ades))
                return false;
            const std::uint32_t ea = mips::effective_address(w, cpu.gpr(mips::rs(w)));
            const std::uint32_t align = access->width == 0 ? 1 : access->width;
            // A word load at 0x80001002 fits because 2 is left over modulo 4. With width 0 the
            // alignment becomes 1, so only a user-mode access to kernel space can fit.
            if (ea % align == 0 && !(user && ea >= MARLUNE_KSEG0_BASE))
                return false;
            data = ea;
            return true;
        }
        case exc::tlbl:
        case exc::tlbs: {
            if (!access || access->store != (number == exc::tlbs))
                return false;
            const std::uint32_t ea = mips::effective_address(w, cpu.gpr(mips::rs(w)));
            // KSEG0 and KSEG1 addresses bypass the TLB, so an access there cannot have missed in
            // it.
            if (!outside_unmapped_windows(ea))
                return false;
            data = ea;
            return true;
        }
        // From here on the instruction word alone decides; operands are not looked at, so the
        // first instruction able to raise the exception is taken.
        case exc::sys:
            return mips::is_syscall(w);
        case exc::bp:
            return mips::is_break(w);
        case exc::tr:
            return mips::is_trap(w);
        case exc::ov:
            return mips::may_overflow(w);
        case exc::cpu:
            return mips::needs_coprocessor(w);
        case exc::ri:
            return mips::is_reserved(w);
        default:
            return false;
        }
    });
    if (culprit)
        return {*culprit, data.value_or(*culprit), what};
    // Tried only after no load fits, since both exceptions cover loads and fetches. A jr to
    // 0x80001002 gives AdEL for its low bits; one to 0x00400000 can give TLBL, as it lies below
    // KSEG0.
    if (number == exc::adel || number == exc::tlbl) {
        const auto target = register_jump_target(block, cpu);
        if (target && (number == exc::tlbl ? outside_unmapped_windows(*target) : bad_fetch(*target)))
            return {*target, *target, what + " on instruction fetch"};
    }
    return {block.start, block.start, what + " in the block at " + host::hex(block.start)};
}

std::string exception_name(std::uint32_t number)
{
    // Indexed by the exception number, so the order must agree with the constants in exc: entry 12
    // is AdEL, entry 27 is TLBS.
    static constexpr std::array<const char*, 38> names = {
        "reset",
        "soft reset",
        "debug single step",
        "debug interrupt",
        "debug data break (load)",
        "debug data break (store)",
        "NMI",
        "machine check",
        "interrupt",
        "debug watch (fetch)",
        "debug instruction break",
        "watch (fetch)",
        "address error on load or fetch (AdEL)",
        "address error on store (AdES)",
        "TLB refill (fetch)",
        "bus error (fetch)",
        "debug breakpoint",
        "system call (Sys)",
        "breakpoint (Bp)",
        "coprocessor unusable (CpU)",
        "reserved instruction (RI)",
        "integer overflow (Ov)",
        "trap (Tr)",
        "floating-point exception (FPE)",
        "watch (data)",
        "TLB load (refill)",
        "TLB miss on load or fetch (TLBL)",
        "TLB miss on store (TLBS)",
        "bus error (data)",
        "thread",
        "MDMX",
        "coprocessor 2 exception",
        "cache error",
        "DSP disabled",
        "MSA disabled",
        "MSA floating-point",
        "TLB execute inhibit",
        "TLB read inhibit",
    };
    if (number < names.size())
        return names[number];
    return "exception " + std::to_string(number);
}

} // namespace marlune::board
