// Attributing an event to the instruction that caused it.
//
// The emulator keeps the pc exact only at block starts, but the general
// registers are exact at every memory access and exception. An event is
// pinned to the first instruction of the running block that fits it with
// today's registers (or, for the k-th such event in one run of a block, the
// k-th fitting instruction). That is exact unless an earlier instruction of
// the block fits too only because a register it used has changed since,
// which takes a block that reuses a base register after changing it and
// touches the same address again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/cpu_view.h"

namespace marlune::board {

// The CPU model's numbers of the exceptions that the locator tells apart.
namespace exc {
constexpr std::uint32_t adel = 12; // address error on load or fetch
constexpr std::uint32_t ades = 13; // address error on store
constexpr std::uint32_t sys = 17;  // syscall
constexpr std::uint32_t bp = 18;   // break
constexpr std::uint32_t cpu = 19;  // coprocessor unusable
constexpr std::uint32_t ri = 20;   // reserved instruction
constexpr std::uint32_t ov = 21;   // integer overflow
constexpr std::uint32_t tr = 22;   // trap
constexpr std::uint32_t tlbl = 26; // TLB miss on load or fetch
constexpr std::uint32_t tlbs = 27; // TLB miss on store
} // namespace exc

// The address of the k-th instruction of the running block (counting from 0)
// for which fits(word) holds; the last fitting one if there are k or fewer;
// nullopt if none fits or no block is known. The scan stops at a word that
// cannot be fetched.
template <class Fits>
std::optional<std::uint32_t> nth_fitting(const RunningBlock& block, const CpuView& cpu, std::uint32_t k,
                                         Fits fits)
{
    if (!block.known)
        return std::nullopt;
    std::optional<std::uint32_t> last;
    for (std::uint32_t off = 0; off < block.size; off += 4) {
        const std::uint32_t at = block.start + off;
        const auto w = cpu.fetch(at);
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

// The pc of the k-th load (or store) of the running block that touched
// `address` with `size` bytes; `address` is virtual, or physical when
// `physical` is set. Falls back to the block's start, or to the pc when no
// block is known.
std::uint32_t access_pc(const RunningBlock& block, const CpuView& cpu, bool store, std::uint64_t address,
                        unsigned size, bool physical, std::uint32_t k = 0);

// The pc of the k-th store instruction of the running block, if it has one.
std::optional<std::uint32_t> nth_store(const RunningBlock& block, const CpuView& cpu, std::uint32_t k);

// A CPU exception pinned to its instruction.
struct LocatedFault {
    std::uint32_t pc = 0;      // the instruction that failed, or the fetch that did
    std::uint32_t address = 0; // the data address for an access, otherwise the pc
    std::string detail;        // "CPU exception: NAME", with where it was found when not exact
};

// Where exception `number` (the CPU model's numbering) arose in the running
// block: at a fetch from the block's start or from the target of the
// register jump that ends it, at the instruction that can raise it, or, when
// none fits, the block as a whole.
LocatedFault locate_exception(const RunningBlock& block, const CpuView& cpu, std::uint32_t number);

// The name of an exception number of the CPU model.
std::string exception_name(std::uint32_t number);

} // namespace marlune::board
