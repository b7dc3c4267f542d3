#include "board/board.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace marlune::board {
namespace {

// Physical memory map of the board.
constexpr std::uint64_t kRomPhys = 0x1FC00000; // boot ROM, at the MIPS reset vector
constexpr std::uint32_t kRomSize = 0x1000;
constexpr std::uint32_t kRomVirt = MARLUNE_KSEG1_BASE + kRomPhys;
constexpr std::uint32_t kUartWindow = 0x1000;
// The SoC's device registers, the UART among them, start here: RAM stays below.
constexpr std::uint32_t kDeviceRegion = MARLUNE_UART_PHYS & 0xFF000000;
constexpr std::uint32_t kMaxRam = kDeviceRegion;
constexpr std::uint32_t kPageSize = 0x1000;

// The KSEG0 and KSEG1 windows: 512 MiB each onto physical 0.
constexpr std::uint32_t kWindowMask = 0x1FFFFFFF;
constexpr std::uint32_t kKseg2Base = 0xC0000000;

// Boot ROM layout: one mfc0 per coprocessor 0 register and select, then one
// mtc0 + ehb pair per register and select. Each runs alone and stops at the
// next slot; at carries the value.
constexpr std::uint32_t kRomReadSlots = 0x000;  // 4 bytes per slot
constexpr std::uint32_t kRomWriteSlots = 0x400; // 8 bytes per slot
constexpr std::uint32_t kCp0Slots = 32 * 8;
constexpr std::uint32_t kInsnMfc0At = 0x40000000 | 1u << 16;
constexpr std::uint32_t kInsnMtc0At = 0x40800000 | 1u << 16;
constexpr std::uint32_t kInsnEhb = 0x000000C0;

constexpr unsigned kCp0Status = 12;
constexpr std::uint32_t kStatusKsuMask = 0x18;
constexpr std::uint32_t kStatusKsuUser = 0x10;
constexpr std::uint32_t kStatusExlErl = 0x06;
constexpr std::uint32_t kStatusErl = 0x04;
constexpr unsigned kCp0Config = 16;

// Never equal to a 32-bit block address.
constexpr std::uint64_t kNoHandOff = std::uint64_t{1} << 32;

// A pc no run ever reaches: bit 0 of a MIPS pc is never set.
constexpr std::uint64_t kNoExit = 0xFFFFFFFF;

constexpr std::array<std::string_view, 32> kRegNames = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void put_be32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

int uc_reg_id(unsigned number)
{
    if (number < 32)
        return UC_MIPS_REG_0 + static_cast<int>(number);
    return number == Board::reg_hi ? UC_MIPS_REG_HI : UC_MIPS_REG_LO;
}

// Where the CPU finds a virtual address without a TLB: KSEG0 and KSEG1 map
// onto physical 0; below them (kuseg, unmapped only while Status.ERL is set)
// the address is the physical one. KSEG2 and KSEG3 need the TLB.
std::optional<std::uint64_t> cpu_physical(std::uint32_t vaddr)
{
    if (vaddr >= kKseg2Base)
        return std::nullopt;
    if (vaddr >= MARLUNE_KSEG0_BASE)
        return vaddr & kWindowMask;
    return vaddr;
}

// Names of the emulator's exception numbers (the CPU model's own numbering).
std::string exception_name(std::uint32_t number)
{
    static constexpr std::array<const char*, 38> names = {"reset",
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
                                                          "TLB read inhibit"};
    if (number < names.size())
        return names[number];
    return "exception " + std::to_string(number);
}

enum : std::uint32_t {
    kExcAdEL = 12,
    kExcAdES = 13,
    kExcSys = 17,
    kExcBp = 18,
    kExcCpU = 19,
    kExcRI = 20,
    kExcOv = 21,
    kExcTr = 22,
    kExcTLBL = 26,
    kExcTLBS = 27,
};

// Instruction classes that the halt test and the exception locator need.
bool is_memory_or_cp(std::uint32_t insn)
{
    const std::uint32_t op = insn >> 26;
    return op >= 0x20 || (op >= 0x10 && op <= 0x13); // loads, stores, cache, pref, coprocessors
}

// What a load or store instruction accesses; width 0 marks lwl, lwr, swl
// and swr, which touch part of one aligned word.
struct MemoryAccess {
    bool store;
    std::uint32_t width;
};

std::optional<MemoryAccess> memory_access(std::uint32_t insn)
{
    switch (insn >> 26) {
    case 0x20:
    case 0x24:
        return MemoryAccess{false, 1}; // lb, lbu
    case 0x21:
    case 0x25:
        return MemoryAccess{false, 2}; // lh, lhu
    case 0x23:
    case 0x30:
    case 0x31:
    case 0x32:
        return MemoryAccess{false, 4}; // lw, ll, lwc1, lwc2
    case 0x22:
    case 0x26:
        return MemoryAccess{false, 0}; // lwl, lwr
    case 0x35:
    case 0x36:
        return MemoryAccess{false, 8}; // ldc1, ldc2
    case 0x28:
        return MemoryAccess{true, 1}; // sb
    case 0x29:
        return MemoryAccess{true, 2}; // sh
    case 0x2B:
    case 0x38:
    case 0x39:
    case 0x3A:
        return MemoryAccess{true, 4}; // sw, sc, swc1, swc2
    case 0x2A:
    case 0x2E:
        return MemoryAccess{true, 0}; // swl, swr
    case 0x3D:
    case 0x3E:
        return MemoryAccess{true, 8}; // sdc1, sdc2
    default:
        return std::nullopt;
    }
}

bool outside_unmapped_windows(std::uint32_t address)
{
    return address < MARLUNE_KSEG0_BASE || address >= kKseg2Base;
}

} // namespace

// ---- emulator callbacks -------------------------------------------------------

struct Hooks {
    static Board& board(void* self) { return *static_cast<Board*>(self); }

    static std::uint32_t pc(uc_engine* uc)
    {
        std::uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_PC, &v);
        return v;
    }

    static std::uint32_t gpr(uc_engine* uc, unsigned n)
    {
        std::uint32_t v = 0;
        uc_reg_read(uc, uc_reg_id(n), &v);
        return v;
    }

    static void read_all(uc_engine* uc, std::uint32_t out[34])
    {
        static const auto ids = [] {
            std::array<int, 34> a{};
            for (unsigned i = 0; i < 34; ++i)
                a[i] = uc_reg_id(i);
            return a;
        }();
        void* ptrs[34];
        for (unsigned i = 0; i < 34; ++i)
            ptrs[i] = &out[i];
        uc_reg_read_batch(uc, const_cast<int*>(ids.data()), ptrs, 34);
    }

    // The instruction word at a pc, as the CPU would fetch it; nullopt if the
    // pc is not in plain memory.
    static std::optional<std::uint32_t> insn(uc_engine* uc, std::uint32_t vaddr)
    {
        const auto phys = cpu_physical(vaddr);
        std::uint8_t w[4];
        if (!phys || uc_mem_read(uc, *phys, w, 4) != UC_ERR_OK)
            return std::nullopt;
        return get_be32(w);
    }

    // Effective address of a load, store or cache instruction, with the
    // registers as they are now.
    static std::uint32_t effective_address(uc_engine* uc, std::uint32_t insn)
    {
        const auto offset = static_cast<std::int16_t>(insn & 0xFFFF);
        return gpr(uc, (insn >> 21) & 31) + static_cast<std::uint32_t>(offset);
    }

    // ---- finding the instruction behind an event ----------------------------
    //
    // The emulator keeps the pc exact only at block starts, but the general
    // registers are exact at every memory access and exception. An event is
    // pinned to the first instruction of the running block that fits it with
    // today's registers (or, for the k-th such event in one run of a block,
    // the k-th fitting instruction). That is exact unless an earlier
    // instruction of the block fits too only because a register it used has
    // changed since, which takes a block that reuses a base register after
    // changing it and touches the same address again.

    template <class Fits>
    static std::optional<std::uint32_t> nth_fitting(Board& b, uc_engine* uc, std::uint32_t k, Fits fits)
    {
        if (!b.have_prev_)
            return std::nullopt;
        std::optional<std::uint32_t> last;
        for (std::uint32_t off = 0; off < b.prev_size_; off += 4) {
            const std::uint32_t at = b.prev_block_ + off;
            const auto w = insn(uc, at);
            if (!w)
                break;
            if (fits(*w)) {
                if (k-- == 0)
                    return at;
                last = at;
            }
        }
        return last;
    }

    // The load or store that touched `address` (virtual, or physical when
    // `physical` is set) with `size` bytes.
    static std::uint32_t access_pc(Board& b, uc_engine* uc, bool store, std::uint64_t address, unsigned size,
                                   bool physical, std::uint32_t k = 0)
    {
        const auto found = nth_fitting(b, uc, k, [&](std::uint32_t w) {
            const auto a = memory_access(w);
            if (!a || a->store != store)
                return false;
            const std::uint32_t ea = effective_address(uc, w);
            std::uint64_t where = ea;
            if (physical) {
                const auto p = cpu_physical(ea);
                if (!p)
                    return false;
                where = *p;
            }
            return a->width == 0 ? (where & ~std::uint64_t{3}) == (address & ~std::uint64_t{3})
                                 : a->width == size && where == address;
        });
        return found.value_or(b.have_prev_ ? b.prev_block_ : pc(uc));
    }

    // ---- per block ------------------------------------------------------------

    static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self)
    {
        Board& b = board(self);
        if (b.in_rom_)
            return;
        const auto addr = static_cast<std::uint32_t>(address);
        const std::uint32_t n = size / 4;

        // Most blocks pass these tests at their first comparison.
        if (addr == b.hand_off_target_ && b.have_prev_ && b.prev_block_ >= b.hand_off_from_min_)
            [[unlikely]] {
            b.stop_with(StopReason::hand_off, addr, b.prev_block_, {});
            return;
        }
        const bool repeat = addr == b.prev_block_ && b.have_prev_;
        const std::uint64_t repeats = repeat ? b.repeats_ + 1 : 1;
        if (repeat && halting(b, uc, addr, size, repeats)) [[unlikely]] {
            b.stop_with(StopReason::halt, addr, 0, {});
            return;
        }
        if (n > b.budget_left_) [[unlikely]] {
            b.stop_with(StopReason::budget, addr, 0, {});
            return;
        }
        b.budget_left_ -= n;
        b.instructions_ += n;
        for (auto& r : b.counted_)
            if (addr - r.begin < r.end - r.begin)
                r.count += n;
        if (!repeat)
            b.snapshot_at_ = 0;
        b.repeats_ = repeats;
        b.have_prev_ = true;
        b.prev_block_ = addr;
        b.prev_size_ = size;
        ++b.block_serial_;
    }

    // A block that runs again right after itself halts the board when it
    // holds no load, store or coprocessor instruction and one run of it left
    // every general register as it was. The registers are compared only
    // between runs 2^k and 2^k + 1 of a repeating block, so long counting
    // loops cost a handful of register reads, not one per round. The block's
    // words are read afresh each time, as code may have been rewritten.
    static bool halting(Board& b, uc_engine* uc, std::uint32_t addr, std::uint32_t size,
                        std::uint64_t repeats)
    {
        if ((repeats & (repeats - 1)) == 0) {
            b.snapshot_at_ = 0;
            for (std::uint32_t off = 0; off < size; off += 4) {
                const auto w = insn(uc, addr + off);
                if (!w || is_memory_or_cp(*w))
                    return false;
            }
            read_all(uc, b.snapshot_);
            b.snapshot_at_ = repeats;
            return false;
        }
        if (b.snapshot_at_ == 0 || repeats != b.snapshot_at_ + 1)
            return false;
        b.snapshot_at_ = 0;
        std::uint32_t now[34];
        read_all(uc, now);
        return std::memcmp(now, b.snapshot_, sizeof now) == 0;
    }

    // ---- per traced instruction ------------------------------------------------

    static void code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self)
    {
        Board& b = board(self);
        if (b.in_rom_)
            return;
        const auto pc = static_cast<std::uint32_t>(address);
        const auto w = insn(uc, pc);
        if (!w)
            return;
        const std::uint32_t op = *w >> 26;
        if (op == 0x2F)
            b.trace_events_.push_back(
                {TraceEvent::Kind::cache, pc, (*w >> 16) & 31, effective_address(uc, *w)});
        else if (op == 0 && (*w & 0x3F) == 0x0F)
            b.trace_events_.push_back({TraceEvent::Kind::sync, pc, (*w >> 6) & 31, 0});
    }

    // ---- memory ------------------------------------------------------------------

    // Sees every store, so the k-th store event of a block is its k-th store instruction.
    static void store(uc_engine* uc, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self)
    {
        Board& b = board(self);
        if (b.in_rom_)
            return;
        if (b.store_serial_ != b.block_serial_) {
            b.store_serial_ = b.block_serial_;
            b.stores_in_block_ = 0;
        }
        const std::uint32_t k = b.stores_in_block_++;
        const auto vaddr = static_cast<std::uint32_t>(address);
        const auto phys = cpu_physical(vaddr);
        if (!phys)
            return;
        for (const auto& r : b.forbidden_) {
            if (*phys < r.end && r.begin < *phys + static_cast<std::uint64_t>(size)) {
                if (b.forbidden_stores_.size() < Board::max_forbidden_stores) {
                    const auto at = nth_fitting(b, uc, k, [](std::uint32_t w) {
                        const auto a = memory_access(w);
                        return a && a->store;
                    });
                    b.forbidden_stores_.push_back(
                        {vaddr, static_cast<std::uint32_t>(size), at.value_or(b.prev_block_)});
                }
                ++b.forbidden_store_count_;
                return;
            }
        }
    }

    static bool bad_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                           void* self)
    {
        Board& b = board(self);
        if (b.in_rom_)
            return false;
        const auto addr = static_cast<std::uint32_t>(address);
        const std::string bytes = std::to_string(size) + "-byte ";
        const auto data_pc = [&](bool store) {
            return access_pc(b, uc, store, addr, static_cast<unsigned>(size), false);
        };
        switch (type) {
        case UC_MEM_FETCH_UNMAPPED:
            b.stop_with(StopReason::fault, addr, addr,
                        "instruction fetch from unmapped address " + hex(addr));
            break;
        case UC_MEM_FETCH_PROT:
            b.stop_with(StopReason::fault, addr, addr,
                        "instruction fetch from non-executable address " + hex(addr));
            break;
        case UC_MEM_READ_UNMAPPED:
            b.stop_with(StopReason::fault, data_pc(false), addr,
                        bytes + "load from unmapped address " + hex(addr));
            break;
        case UC_MEM_WRITE_UNMAPPED:
            b.stop_with(StopReason::fault, data_pc(true), addr,
                        bytes + "store to unmapped address " + hex(addr));
            break;
        case UC_MEM_WRITE_PROT:
            b.stop_with(StopReason::fault, data_pc(true), addr,
                        bytes + "store to read-only address " + hex(addr));
            break;
        default:
            b.stop_with(StopReason::fault, data_pc(false), addr, bytes + "access refused at " + hex(addr));
            break;
        }
        return false;
    }

    // ---- exceptions ----------------------------------------------------------------

    static void exception(uc_engine* uc, std::uint32_t number, void* self)
    {
        Board& b = board(self);
        if (b.in_rom_)
            return;
        locate_exception(b, uc, number);
        uc_emu_stop(uc);
    }

    // The target of the register jump (jr, jalr) that ends the block, if any.
    static std::optional<std::uint32_t> register_jump_target(Board& b, uc_engine* uc)
    {
        const auto jump = nth_fitting(b, uc, 0, [](std::uint32_t w) {
            return (w >> 26) == 0 && ((w & 0x3F) == 0x08 || (w & 0x3F) == 0x09);
        });
        if (!jump)
            return std::nullopt;
        return gpr(uc, (*insn(uc, *jump) >> 21) & 31);
    }

    static void locate_exception(Board& b, uc_engine* uc, std::uint32_t number)
    {
        const std::string what = "CPU exception: " + exception_name(number);
        if (!b.have_prev_) {
            b.stop_with(StopReason::fault, pc(uc), 0, what);
            return;
        }
        std::uint32_t status = 0;
        uc_reg_read(uc, UC_MIPS_REG_CP0_STATUS, &status);
        const bool user_mode = (status & kStatusKsuMask) == kStatusKsuUser && (status & kStatusExlErl) == 0;
        const auto bad_fetch = [&](std::uint32_t pc) {
            return (pc & 3) != 0 || (user_mode && pc >= MARLUNE_KSEG0_BASE);
        };

        // A fault of the fetch itself, at the block's start or at the target
        // of the jump that ended the block before.
        if (number == kExcAdEL && bad_fetch(b.prev_block_)) {
            b.stop_with(StopReason::fault, b.prev_block_, b.prev_block_, what + " on instruction fetch");
            return;
        }

        std::optional<std::uint32_t> data;
        const auto culprit = nth_fitting(b, uc, 0, [&](std::uint32_t w) {
            const std::uint32_t op = w >> 26;
            const std::uint32_t funct = w & 0x3F;
            const bool special = op == 0;
            const auto access = memory_access(w);
            switch (number) {
            case kExcAdEL:
            case kExcAdES: {
                if (!access || access->store != (number == kExcAdES))
                    return false;
                const std::uint32_t ea = effective_address(uc, w);
                const std::uint32_t align = access->width == 0 ? 1 : access->width;
                if (ea % align == 0 && !(user_mode && ea >= MARLUNE_KSEG0_BASE))
                    return false;
                data = ea;
                return true;
            }
            case kExcTLBL:
            case kExcTLBS: {
                if (!access || access->store != (number == kExcTLBS))
                    return false;
                const std::uint32_t ea = effective_address(uc, w);
                if (!outside_unmapped_windows(ea))
                    return false;
                data = ea;
                return true;
            }
            case kExcSys:
                return special && funct == 0x0C;
            case kExcBp:
                return special && funct == 0x0D;
            case kExcTr:
                return (special && funct >= 0x30 && funct <= 0x36) ||
                       (op == 0x01 && ((w >> 16) & 31) >= 0x08 && ((w >> 16) & 31) <= 0x0E);
            case kExcOv:
                return (special && (funct == 0x20 || funct == 0x22)) || op == 0x08;
            case kExcCpU:
                return (op >= 0x10 && op <= 0x13) || op == 0x31 || op == 0x35 || op == 0x39 || op == 0x3D;
            case kExcRI:
                return (op >= 0x18 && op <= 0x1B) || op == 0x27 || op == 0x34 || op == 0x37 || op == 0x3B ||
                       op == 0x3C || op == 0x3F;
            default:
                return false;
            }
        });
        if (culprit) {
            b.stop_with(StopReason::fault, *culprit, data.value_or(*culprit), what);
            return;
        }
        if (number == kExcAdEL || number == kExcTLBL) {
            const auto target = register_jump_target(b, uc);
            if (target && (number == kExcTLBL ? outside_unmapped_windows(*target) : bad_fetch(*target))) {
                b.stop_with(StopReason::fault, *target, *target, what + " on instruction fetch");
                return;
            }
        }
        b.stop_with(StopReason::fault, b.prev_block_, b.prev_block_,
                    what + " in the block at " + hex(b.prev_block_));
    }

    // ---- UART ------------------------------------------------------------------------

    // The k-th UART access of the running block.
    static std::uint32_t uart_access_pc(Board& b, uc_engine* uc, bool store, std::uint64_t offset,
                                        unsigned size)
    {
        if (b.uart_serial_ != b.block_serial_) {
            b.uart_serial_ = b.block_serial_;
            b.uart_in_block_ = 0;
        }
        return access_pc(b, uc, store, MARLUNE_UART_PHYS + offset, size, true, b.uart_in_block_++);
    }

    static std::uint64_t uart_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self)
    {
        Board& b = board(self);
        const std::uint32_t at = uart_access_pc(b, uc, false, offset, size);
        if (size != 4 || offset != MARLUNE_UART_LSR) {
            uart_fault(b, at, offset, size, false);
            return 0;
        }
        const std::uint32_t v =
            b.lsr_next_ < b.lsr_values_.size() ? b.lsr_values_[b.lsr_next_++] : b.lsr_then_;
        b.uart_log_.push_back({false, v, at});
        return v;
    }

    static void uart_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self)
    {
        Board& b = board(self);
        const std::uint32_t at = uart_access_pc(b, uc, true, offset, size);
        if (size != 4 || offset != MARLUNE_UART_THR) {
            uart_fault(b, at, offset, size, true);
            return;
        }
        const auto word = static_cast<std::uint32_t>(value);
        const auto byte = static_cast<std::uint8_t>(word);
        b.thr_words_.push_back(word);
        b.console_.push_back(static_cast<char>(byte));
        b.uart_log_.push_back({true, word, at});
        if (b.console_sink_)
            b.console_sink_(byte);
    }

    static void uart_fault(Board& b, std::uint32_t at, std::uint64_t offset, unsigned size, bool store)
    {
        const auto addr = static_cast<std::uint32_t>(MARLUNE_UART_BASE + offset);
        std::string what =
            std::to_string(size) + "-byte UART " + (store ? "store to " : "load from ") + hex(addr);
        what += size == 4 ? " (only THR stores and LSR loads are modelled)"
                          : " (UART registers take aligned 32-bit accesses only)";
        b.stop_with(StopReason::fault, at, addr, what);
    }
};

// ---- Board ----------------------------------------------------------------------

std::string_view to_string(StopReason reason)
{
    switch (reason) {
    case StopReason::hand_off:
        return "hand-off";
    case StopReason::halt:
        return "halt";
    case StopReason::fault:
        return "fault";
    case StopReason::budget:
        return "budget";
    }
    return "?";
}

std::string describe(const Stop& stop)
{
    std::string s = std::string(to_string(stop.reason)) + " pc=" + hex(stop.pc);
    if (stop.reason == StopReason::fault)
        s += " address=" + hex(stop.address) + " (" + stop.detail + ")";
    else if (stop.reason == StopReason::hand_off)
        s += " from=" + hex(stop.address);
    return s;
}

Board::Board(const BoardConfig& config) : board_config_(config)
{
    if (config.ram_size == 0 || config.ram_size % kPageSize != 0 || config.ram_size > kMaxRam)
        throw BoardError("RAM size " + hex(config.ram_size) + " must be a nonzero multiple of 4 KiB up to " +
                         hex(kMaxRam));

    auto check = [](uc_err err, const char* what) {
        if (err != UC_ERR_OK)
            throw BoardError(std::string("emulator set-up failed: ") + what + ": " + uc_strerror(err));
    };
    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_), "open");
    try {
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_74KF), "CPU model");
        check(uc_mem_map(uc_, 0, config.ram_size, UC_PROT_ALL), "RAM");
        check(uc_mem_map(uc_, kRomPhys, kRomSize, UC_PROT_READ | UC_PROT_EXEC), "boot ROM");
        check(
            uc_mmio_map(uc_, MARLUNE_UART_PHYS, kUartWindow, Hooks::uart_read, this, Hooks::uart_write, this),
            "UART");

        std::vector<std::uint8_t> rom(kRomSize, 0);
        for (std::uint32_t i = 0; i < kCp0Slots; ++i) {
            const std::uint32_t regsel = (i >> 3) << 11 | (i & 7);
            put_be32(&rom[kRomReadSlots + 4 * i], kInsnMfc0At | regsel);
            put_be32(&rom[kRomWriteSlots + 8 * i], kInsnMtc0At | regsel);
            put_be32(&rom[kRomWriteSlots + 8 * i + 4], kInsnEhb);
        }
        check(uc_mem_write(uc_, kRomPhys, rom.data(), rom.size()), "boot ROM contents");

        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
              "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                          reinterpret_cast<void*>(Hooks::bad_access), this, 1, 0),
              "memory fault hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::exception), this, 1, 0),
              "exception hook");
    } catch (...) {
        uc_close(uc_);
        throw;
    }
    for (unsigned n = 1; n <= reg_lo; ++n)
        set_reg(n, default_reg_value(n));
}

Board::~Board() { uc_close(uc_); }

// ---- loading and memory ---------------------------------------------------------

namespace {

// Physical address of [vaddr, vaddr + size) through KSEG0 or KSEG1.
std::uint64_t window_physical(std::uint32_t vaddr, std::uint64_t size)
{
    if (vaddr < MARLUNE_KSEG0_BASE || vaddr >= kKseg2Base)
        throw BoardError("address " + hex(vaddr) + " is not in KSEG0 or KSEG1");
    const std::uint64_t phys = vaddr & kWindowMask;
    if (phys + size > std::uint64_t{kWindowMask} + 1)
        throw BoardError("range " + hex(vaddr) + "+" + std::to_string(size) +
                         " runs past the end of its window");
    return phys;
}

} // namespace

std::uint32_t Board::load_elf(std::span<const std::uint8_t> file)
{
    const ElfImage image = parse_elf(file);
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const ElfSegment& seg = image.segments[i];
        const std::uint64_t phys = window_physical(seg.vaddr, seg.memsz);
        if (phys + seg.memsz > board_config_.ram_size)
            throw BoardError("segment " + std::to_string(i) + " at " + hex(seg.vaddr) + "+" + hex(seg.memsz) +
                             " does not fit in the board's RAM of " + hex(board_config_.ram_size) + " bytes");
    }
    for (const ElfSegment& seg : image.segments) {
        write(seg.vaddr, seg.data);
        const std::vector<std::uint8_t> zeros(seg.memsz - seg.data.size(), 0);
        write(static_cast<std::uint32_t>(seg.vaddr + seg.data.size()), zeros);
    }
    set_pc(image.entry);
    return image.entry;
}

std::uint32_t Board::load_elf_file(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = read_file(path);
    try {
        return load_elf(bytes);
    } catch (const std::runtime_error& e) {
        throw BoardError(path + ": " + e.what());
    }
}

void Board::load_raw(std::uint32_t vaddr, std::span<const std::uint8_t> bytes)
{
    write(vaddr, bytes);
    set_pc(vaddr);
}

void Board::write(std::uint32_t vaddr, std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return;
    const std::uint64_t phys = window_physical(vaddr, bytes.size());
    if (phys + bytes.size() > board_config_.ram_size ||
        uc_mem_write(uc_, phys, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw BoardError("cannot write " + std::to_string(bytes.size()) + " bytes at " + hex(vaddr) +
                         ": not in the board's RAM of " + hex(board_config_.ram_size) + " bytes");
    // Code translated from the old bytes must not run again.
    uc_ctl_remove_cache(uc_, phys + MARLUNE_KSEG0_BASE, phys + MARLUNE_KSEG0_BASE + bytes.size());
    uc_ctl_remove_cache(uc_, phys + MARLUNE_KSEG1_BASE, phys + MARLUNE_KSEG1_BASE + bytes.size());
}

void Board::write_word(std::uint32_t vaddr, std::uint32_t word)
{
    std::uint8_t b[4];
    put_be32(b, word);
    write(vaddr, b);
}

std::vector<std::uint8_t> Board::read(std::uint32_t vaddr, std::uint32_t size) const
{
    std::vector<std::uint8_t> out(size);
    if (size == 0)
        return out;
    const std::uint64_t phys = window_physical(vaddr, size);
    const bool in_ram = phys + size <= board_config_.ram_size;
    const bool in_rom = phys >= kRomPhys && phys + size <= kRomPhys + kRomSize;
    if (!(in_ram || in_rom) || uc_mem_read(uc_, phys, out.data(), size) != UC_ERR_OK)
        throw BoardError("cannot read " + std::to_string(size) + " bytes at " + hex(vaddr) +
                         ": not in the board's memory");
    return out;
}

std::uint32_t Board::read_word(std::uint32_t vaddr) const { return get_be32(read(vaddr, 4).data()); }

// ---- registers -----------------------------------------------------------------------

std::uint32_t Board::default_reg_value(unsigned number) { return 0x5EED0000u | number << 8 | number; }

std::optional<unsigned> Board::reg_number(std::string_view name)
{
    if (!name.empty() && name[0] == '$') {
        name.remove_prefix(1);
        if (!name.empty() && name.size() <= 2 &&
            name.find_first_not_of("0123456789") == std::string_view::npos) {
            const unsigned n = static_cast<unsigned>(std::stoul(std::string(name)));
            if (n < 32)
                return n;
            return std::nullopt;
        }
    }
    for (unsigned i = 0; i < kRegNames.size(); ++i)
        if (kRegNames[i] == name)
            return i;
    if (name == "s8")
        return 30;
    if (name == "hi")
        return reg_hi;
    if (name == "lo")
        return reg_lo;
    return std::nullopt;
}

std::string_view Board::reg_name(unsigned number)
{
    if (number < 32)
        return kRegNames[number];
    if (number == reg_hi)
        return "hi";
    if (number == reg_lo)
        return "lo";
    return "?";
}

namespace {

unsigned checked_number(std::string_view name)
{
    const auto n = Board::reg_number(name);
    if (!n)
        throw BoardError("unknown register name '" + std::string(name) + "'");
    return *n;
}

} // namespace

void Board::set_reg(unsigned number, std::uint32_t value)
{
    if (number > reg_lo)
        throw BoardError("register number " + std::to_string(number) + " is out of range");
    if (number == 0)
        return;
    uc_reg_write(uc_, uc_reg_id(number), &value);
}

void Board::set_reg(std::string_view name, std::uint32_t value) { set_reg(checked_number(name), value); }

std::uint32_t Board::reg(unsigned number) const
{
    if (number > reg_lo)
        throw BoardError("register number " + std::to_string(number) + " is out of range");
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(number), &v);
    return v;
}

std::uint32_t Board::reg(std::string_view name) const { return reg(checked_number(name)); }

std::uint32_t Board::pc() const { return Hooks::pc(uc_); }

void Board::set_pc(std::uint32_t pc) { uc_reg_write(uc_, UC_MIPS_REG_PC, &pc); }

// ---- coprocessor 0 -----------------------------------------------------------------

std::uint32_t Board::run_rom(std::uint32_t rom_offset, std::uint32_t length, std::uint32_t at)
{
    const std::uint32_t saved_at = reg(1);
    const std::uint32_t saved_pc = pc();
    const std::uint32_t saved_status = status();
    // Kernel mode for the ROM code, whatever Status the caller has chosen.
    set_status((saved_status & ~kStatusKsuMask) | kStatusErl);
    set_reg(1, at);
    in_rom_ = true;
    const std::uint64_t begin = kRomVirt + rom_offset;
    const uc_err err = uc_emu_start(uc_, begin, begin + length, 0, 0);
    in_rom_ = false;
    const std::uint32_t result = reg(1);
    set_reg(1, saved_at);
    set_pc(saved_pc);
    set_status(saved_status);
    if (err != UC_ERR_OK)
        throw BoardError(std::string("boot ROM code at ") + hex(static_cast<std::uint32_t>(begin)) +
                         " failed: " + uc_strerror(err));
    return result;
}

void Board::set_cp0(unsigned reg, unsigned sel, std::uint32_t value)
{
    if (reg >= 32 || sel >= 8)
        throw BoardError("coprocessor 0 register " + std::to_string(reg) + " select " + std::to_string(sel) +
                         " does not exist");
    if (reg == kCp0Status && sel == 0)
        set_status(value);
    else
        run_rom(kRomWriteSlots + 8 * (reg * 8 + sel), 8, value);
}

std::uint32_t Board::cp0(unsigned reg, unsigned sel)
{
    if (reg >= 32 || sel >= 8)
        throw BoardError("coprocessor 0 register " + std::to_string(reg) + " select " + std::to_string(sel) +
                         " does not exist");
    if (reg == kCp0Status && sel == 0)
        return status();
    return run_rom(kRomReadSlots + 4 * (reg * 8 + sel), 4, 0);
}

void Board::set_status(std::uint32_t value) { uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &value); }

std::uint32_t Board::status() const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v);
    return v;
}

void Board::set_config(std::uint32_t value) { set_cp0(kCp0Config, 0, value); }

std::uint32_t Board::config() { return cp0(kCp0Config, 0); }

// ---- UART and observation set-up ---------------------------------------------------

void Board::set_lsr_script(std::vector<std::uint32_t> values, std::uint32_t then)
{
    lsr_values_ = std::move(values);
    lsr_next_ = 0;
    lsr_then_ = then;
}

void Board::flush_translations(std::uint32_t begin, std::uint32_t end)
{
    // Hooks apply to code translated after they are added.
    uc_ctl_remove_cache(uc_, std::uint64_t{begin}, std::uint64_t{end});
}

void Board::trace(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty trace range " + hex(begin) + ".." + hex(end));
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(Hooks::code), this, begin, end - 1) !=
        UC_ERR_OK)
        throw BoardError("cannot add a trace hook");
    flush_translations(begin, end);
}

void Board::forbid_stores(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty forbidden range " + hex(begin) + ".." + hex(end));
    const std::uint64_t phys = window_physical(begin, end - begin);
    forbidden_.push_back(
        {static_cast<std::uint32_t>(phys), static_cast<std::uint32_t>(phys + (end - begin))});
    if (!store_hook_) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(Hooks::store), this, 1, 0) !=
            UC_ERR_OK)
            throw BoardError("cannot add a store hook");
        store_hook_ = true;
        const std::uint32_t ram = board_config_.ram_size;
        flush_translations(MARLUNE_KSEG0_BASE, MARLUNE_KSEG0_BASE + ram);
        flush_translations(MARLUNE_KSEG1_BASE, MARLUNE_KSEG1_BASE + ram);
    }
}

std::size_t Board::count_range(std::uint32_t begin, std::uint32_t end)
{
    if (end <= begin)
        throw BoardError("empty counted range " + hex(begin) + ".." + hex(end));
    counted_.push_back({begin, end, 0});
    return counted_.size() - 1;
}

std::uint64_t Board::instructions_in(std::size_t range) const
{
    if (range >= counted_.size())
        throw BoardError("no counted range " + std::to_string(range));
    return counted_[range].count;
}

// ---- running --------------------------------------------------------------------------

void Board::stop_with(StopReason reason, std::uint32_t pc, std::uint32_t address, std::string detail)
{
    if (!stop_)
        stop_ = Stop{reason, pc, address, std::move(detail)};
    uc_emu_stop(uc_);
}

Stop Board::run(const RunOptions& options)
{
    stop_.reset();
    hand_off_target_ = options.hand_off ? std::uint64_t{options.hand_off->target} : kNoHandOff;
    hand_off_from_min_ = options.hand_off ? options.hand_off->from_min : 0;
    budget_left_ = options.budget;
    have_prev_ = false;
    repeats_ = 0;
    snapshot_at_ = 0;

    const uc_err err = uc_emu_start(uc_, pc(), kNoExit, 0, 0);
    if (!stop_) {
        const std::string why = err != UC_ERR_OK ? std::string("emulator error: ") + uc_strerror(err)
                                                 : std::string("the emulator stopped without a reason");
        stop_ = Stop{StopReason::fault, pc(), 0, why};
    }
    // An exception or a UART fault leaves the emulator's pc elsewhere.
    if (stop_->reason == StopReason::fault)
        set_pc(stop_->pc);
    return *stop_;
}

Stop Board::run_from(std::uint32_t entry, const RunOptions& options)
{
    set_pc(entry);
    return run(options);
}

} // namespace marlune::board
