/*
 * Turns the emulator's callbacks into counts, trace records and stops of the board. The block hook
 * publishes the running block, its repeat count and a serial number; the other hooks use them to
 * work out which instruction of that block made an access. Counters that belong to one block are
 * cleared at the first access that sees a new serial, not when the block begins. Stops go through
 * stop_with, which takes the reason, a pc, an address and a detail text.
 */
#include "board/hooks.h"

#include <string>

#include "board/address_map.h"
#include "board/attribution.h"
#include "board/board.h"
#include "board/mips_insn.h"
#include "board/uc_cpu.h"
#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

// The board that added the hook, from the hook's user data.
Board& as_board(void* board) { return *static_cast<Board*>(board); }

} // namespace

// The stop tests come before any state changes, so a block that causes a stop is neither counted
// nor recorded as the running block.
void Hooks::block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* board)
{
    Board& b = as_board(board);
    if (b.in_rom_)
        return;
    const auto addr = static_cast<std::uint32_t>(address);
    const std::uint32_t n = size / 4;

    // Most blocks pass these tests at their first comparison.
    if (addr == b.hand_off_target_ && b.block_.known && b.block_.start >= b.hand_off_from_min_) [[unlikely]] {
        // The stop's address is the start of the block that jumped, its pc the target.
        b.stop_with(StopReason::hand_off, addr, b.block_.start, {});
        return;
    }
    const bool repeat = addr == b.block_.start && b.block_.known;
    const std::uint64_t repeats = repeat ? b.repeats_ + 1 : 1;
    // The count passed is that of the run about to begin, so the first repeat passes 2, the least
    // that halting() accepts.
    if (repeat && b.halt_.halting(UcCpu(uc), addr, size, repeats)) [[unlikely]] {
        b.stop_with(StopReason::halt, addr, 0, {});
        return;
    }
    // The budget is spent in whole blocks: with 10 left and blocks of 4, two run and the third
    // stops with 2 unspent. This also keeps the subtraction below from wrapping.
    if (n > b.budget_left_) [[unlikely]] {
        b.stop_with(StopReason::budget, addr, 0, {});
        return;
    }
    b.budget_left_ -= n;
    b.instructions_ += n;
    // A block counts in full for a range that holds its first address. The unsigned difference
    // tests both bounds at once: an address below begin wraps to a huge value and fails.
    for (auto& r : b.counted_)
        if (addr - r.begin < r.end - r.begin)
            r.count += n;
    if (!repeat)
        b.halt_.reset();
    b.repeats_ = repeats;
    b.block_ = {true, addr, size};
    // A new serial for each run, even of the same block, makes the store and UART hooks count from
    // 0 again.
    ++b.block_serial_;
}

void Hooks::code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* board)
{
    Board& b = as_board(board);
    if (b.in_rom_)
        return;
    const UcCpu cpu(uc);
    const auto pc = static_cast<std::uint32_t>(address);
    const auto w = cpu.fetch(pc);
    if (!w)
        return;
    switch (mips::kind(*w)) {
    case mips::Kind::cache:
        // The base register is read here, before the cache instruction runs, so the address is the
        // one it will use.
        b.trace_events_.push_back(
            {TraceEvent::Kind::cache, pc, mips::rt(*w), mips::effective_address(*w, cpu.gpr(mips::rs(*w)))});
        break;
    case mips::Kind::sync:
        b.trace_events_.push_back({TraceEvent::Kind::sync, pc, mips::sa(*w), 0});
        break;
    default:
        break;
    }
}

// Sees every store, so the k-th store event of a block is its k-th store instruction.
void Hooks::store(uc_engine* uc, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* board)
{
    Board& b = as_board(board);
    if (b.in_rom_)
        return;
    if (b.store_serial_ != b.block_serial_) {
        b.store_serial_ = b.block_serial_;
        b.stores_in_block_ = 0;
    }
    // Counted before the address tests, so stores outside the forbidden ranges advance k too: if
    // only the third store hits, k is 2.
    const std::uint32_t k = b.stores_in_block_++;
    const auto vaddr = static_cast<std::uint32_t>(address);
    const auto phys = cpu_physical(vaddr);
    if (!phys)
        return;
    for (const auto& r : b.forbidden_) {
        // Half-open overlap: a 4-byte store at 0xFE touches a range that begins at 0x100, as it
        // ends at 0x102. The 64-bit sum cannot wrap at the top of the address space.
        if (*phys < r.end && r.begin < *phys + static_cast<std::uint64_t>(size)) {
            // The list is capped, but the count below goes on. A store that cannot be located is
            // given the block's start as its pc.
            if (b.forbidden_stores_.size() < Board::max_forbidden_stores) {
                const auto at = nth_store(b.block_, UcCpu(uc), k);
                b.forbidden_stores_.push_back(
                    {vaddr, static_cast<std::uint32_t>(size), at.value_or(b.block_.start)});
            }
            ++b.forbidden_store_count_;
            // A store that overlaps several ranges is recorded once.
            return;
        }
    }
}

bool Hooks::bad_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                       void* board)
{
    Board& b = as_board(board);
    if (b.in_rom_)
        return false;
    const auto addr = static_cast<std::uint32_t>(address);
    const std::string bytes = std::to_string(size) + "-byte ";
    // Called just by the data cases; a failed fetch has its own address as pc, so there is nothing
    // to search for.
    const auto data_pc = [&](bool store) {
        return access_pc(b.block_, UcCpu(uc), store, addr, static_cast<unsigned>(size), false);
    };
    const std::string where = host::hex(addr);
    switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
        b.stop_with(StopReason::fault, addr, addr, "instruction fetch from unmapped address " + where);
        break;
    case UC_MEM_FETCH_PROT:
        b.stop_with(StopReason::fault, addr, addr, "instruction fetch from non-executable address " + where);
        break;
    case UC_MEM_READ_UNMAPPED:
        b.stop_with(StopReason::fault, data_pc(false), addr, bytes + "load from unmapped address " + where);
        break;
    case UC_MEM_WRITE_UNMAPPED:
        b.stop_with(StopReason::fault, data_pc(true), addr, bytes + "store to unmapped address " + where);
        break;
    case UC_MEM_WRITE_PROT:
        b.stop_with(StopReason::fault, data_pc(true), addr, bytes + "store to read-only address " + where);
        break;
    default:
        b.stop_with(StopReason::fault, data_pc(false), addr, bytes + "access refused at " + where);
        break;
    }
    // False tells the emulator that the access stays unhandled, which ends emulation.
    return false;
}

void Hooks::exception(uc_engine* uc, std::uint32_t number, void* board)
{
    Board& b = as_board(board);
    if (b.in_rom_)
        return;
    LocatedFault f = locate_exception(b.block_, UcCpu(uc), number);
    b.stop_with(StopReason::fault, f.pc, f.address, std::move(f.detail));
    // This callback has no result to refuse with, so emulation is stopped explicitly.
    uc_emu_stop(uc);
}

std::uint32_t Hooks::uart_access_pc(Board& b, uc_engine* uc, bool store, std::uint64_t offset, unsigned size)
{
    if (b.uart_serial_ != b.block_serial_) {
        b.uart_serial_ = b.block_serial_;
        b.uart_in_block_ = 0;
    }
    // Loads and stores share one counter, so a load followed by a store in the same block get 0
    // and 1. Each call advances it, so call this exactly once per access.
    return access_pc(b.block_, UcCpu(uc), store, MARLUNE_UART_PHYS + offset, size, true, b.uart_in_block_++);
}

std::uint64_t Hooks::uart_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* board)
{
    Board& b = as_board(board);
    const std::uint32_t at = uart_access_pc(b, uc, false, offset, size);
    const Uart::Reply reply = b.uart_.load(static_cast<std::uint32_t>(offset), size, at);
    // The stop reports the address relative to MARLUNE_UART_BASE, while the pc was found with the
    // physical one.
    if (reply.refused())
        b.stop_with(StopReason::fault, at, static_cast<std::uint32_t>(MARLUNE_UART_BASE + offset),
                    reply.refusal);
    return reply.value;
}

void Hooks::uart_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* board)
{
    Board& b = as_board(board);
    const std::uint32_t at = uart_access_pc(b, uc, true, offset, size);
    const Uart::Reply reply =
        b.uart_.store(static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), at);
    if (reply.refused())
        b.stop_with(StopReason::fault, at, static_cast<std::uint32_t>(MARLUNE_UART_BASE + offset),
                    reply.refusal);
}

} // namespace marlune::board
