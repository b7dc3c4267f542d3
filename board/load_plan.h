// Which bytes of which ELF segment the boot firmware writes where, when
// segments may overlap: the later segment wins, as if each were loaded in
// turn, and each byte of memory is written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marlune::board {

// [begin, end) of physical addresses.
struct Extent {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const Extent&) const = default;
};

// Bytes [begin, end) of memory, to be taken from segment `segment`.
struct LoadPiece {
    std::size_t segment = 0;
    Extent range;
    bool operator==(const LoadPiece&) const = default;
};

// The pieces that load `segments` (in program header order) with later
// segments winning over earlier ones. The pieces are disjoint, so their
// total length is at most that of the union of the segments: the cost of a
// load never exceeds one pass over the memory it fills.
std::vector<LoadPiece> load_plan(std::span<const Extent> segments);

} // namespace marlune::board
