/*
 * Works from the last segment to the first, keeping the union of those already seen, so that each
 * segment contributes just the gaps left in that union.
 */
#include "board/load_plan.h"

#include <algorithm>

namespace marlune::board {

std::vector<LoadPiece> load_plan(std::span<const Extent> segments)
{
    std::vector<LoadPiece> pieces;
    std::vector<Extent> covered; // by later segments: sorted, disjoint, not touching
    // For [0, 100) followed by [40, 60), the second gives the piece 40 to 60, then the first gives
    // 0 to 40 and 60 to 100.
    for (std::size_t i = segments.size(); i-- > 0;) {
        const Extent seg = segments[i];
        if (seg.begin >= seg.end)
            continue;

        // The parts of the segment that no later segment covers.
        std::uint64_t at = seg.begin;
        for (const Extent& c : covered) {
            if (c.end <= at)
                continue;
            if (c.begin >= seg.end)
                break;
            if (c.begin > at)
                pieces.push_back({i, {at, c.begin}});
            at = std::max(at, c.end);
        }
        if (at < seg.end)
            pieces.push_back({i, {at, seg.end}});

        // Merge the segment into the covered extents.
        std::vector<Extent> merged;
        Extent add = seg;
        bool placed = false;
        for (const Extent& c : covered) {
            if (c.end < add.begin) {
                merged.push_back(c);
            } else if (add.end < c.begin) {
                if (!placed)
                    merged.push_back(add);
                placed = true;
                merged.push_back(c);
            } else {
                // Extents that merely touch also land here and are joined. The grown extent is
                // held back until one lies wholly beyond it, which keeps the list sorted.
                add = {std::min(add.begin, c.begin), std::max(add.end, c.end)};
            }
        }
        if (!placed)
            merged.push_back(add);
        covered = std::move(merged);
    }
    return pieces;
}

} // namespace marlune::board
