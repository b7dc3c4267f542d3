// Halt detection: telling an endless loop that does nothing from one that works.
#pragma once

#include <cstdint>

#include "board/cpu_view.h"

namespace marlune::board {

// A block that runs again right after itself halts the board when it holds
// no load, store or coprocessor instruction and one run of it left every
// general register as it was. The registers are compared only between runs
// 2^k and 2^k + 1 of a repeating block, so long counting loops cost a
// handful of register reads, not one per round. The block's words are read
// afresh each time, as code may have been rewritten.
class HaltTest {
public:
    // Forgets the snapshot: a different block runs, or a new run begins.
    void reset() { snapshot_at_ = 0; }

    // Run number `repeats` (2 or more) of the block [start, start + size) is
    // about to begin, right after the one before: whether that one changed
    // nothing, so the block runs the same for ever.
    bool halting(const CpuView& cpu, std::uint32_t start, std::uint32_t size, std::uint64_t repeats);

private:
    std::uint64_t snapshot_at_ = 0; // repeat count at which snapshot_ was taken; 0: none
    std::uint32_t snapshot_[snapshot_registers] = {};
};

} // namespace marlune::board
