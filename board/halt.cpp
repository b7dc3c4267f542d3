/*
 * Reports a halt when a repeating block touches neither memory nor coprocessor and one more repeat
 * leaves the registers unchanged.
 */
#include "board/halt.h"

#include <cstring>

#include "board/mips_insn.h"

namespace marlune::board {

bool HaltTest::halting(const CpuView& cpu, std::uint32_t start, std::uint32_t size, std::uint64_t repeats)
{
    // Zero and powers of two take a snapshot and the next repeat compares. Repeats 1 and 2 both
    // snapshot, so 3 gives the earliest verdict.
    if ((repeats & (repeats - 1)) == 0) {
        snapshot_at_ = 0;
        for (std::uint32_t off = 0; off < size; off += 4) {
            const auto w = cpu.fetch(start + off);
            if (!w || mips::touches_memory_or_coprocessor(*w))
                return false;
        }
        cpu.snapshot(snapshot_);
        snapshot_at_ = repeats;
        return false;
    }
    if (snapshot_at_ == 0 || repeats != snapshot_at_ + 1)
        return false;
    snapshot_at_ = 0;
    std::uint32_t now[snapshot_registers];
    cpu.snapshot(now);
    return std::memcmp(now, snapshot_, sizeof now) == 0;
}

} // namespace marlune::board
