// What the board's event attribution and halt test read of the CPU at an
// event: instruction words and registers. The emulator provides one
// (board/uc_cpu.h); a test can provide its own.
#pragma once

#include <cstdint>
#include <optional>

namespace marlune::board {

// The number of registers a snapshot holds: the 32 general ones, hi and lo.
constexpr unsigned snapshot_registers = 34;

class CpuView {
public:
    virtual ~CpuView() = default;
    // The word at virtual address `vaddr` as the CPU would fetch it; nullopt
    // when the address is not in plain memory.
    virtual std::optional<std::uint32_t> fetch(std::uint32_t vaddr) const = 0;
    // General register `n` (0 to 31) as it is now.
    virtual std::uint32_t gpr(unsigned n) const = 0;
    // All general registers, hi and lo, in register number order.
    virtual void snapshot(std::uint32_t out[snapshot_registers]) const = 0;
    // The pc as the emulator holds it (exact only at block starts).
    virtual std::uint32_t pc() const = 0;
    // Coprocessor 0 Status.
    virtual std::uint32_t status() const = 0;
};

// The block that runs now, as the block hook last saw it.
struct RunningBlock {
    bool known = false; // a block has started in this run
    std::uint32_t start = 0;
    std::uint32_t size = 0; // in bytes
    // Where the run began. An exception before any block has started can
    // only come from fetching the first instruction there.
    std::uint32_t run_start = 0;
};

} // namespace marlune::board
