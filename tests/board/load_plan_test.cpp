// How the boot firmware's load writes overlapping segments: the later one
// wins, and no byte is written twice.
#include <gtest/gtest.h>

#include <numeric>

#include "board/load_plan.h"

using namespace marlune::board;

namespace {

std::uint64_t total(const std::vector<LoadPiece>& pieces)
{
    return std::accumulate(
        pieces.begin(), pieces.end(), std::uint64_t{0},
        [](std::uint64_t sum, const LoadPiece& p) { return sum + p.range.end - p.range.begin; });
}

// Which segment provides each byte of [0, size) when the segments are loaded
// one after the other; -1 where none does.
std::vector<int> loaded_in_turn(const std::vector<Extent>& segments, std::uint64_t size)
{
    std::vector<int> owner(size, -1);
    for (std::size_t i = 0; i < segments.size(); ++i)
        for (std::uint64_t a = segments[i].begin; a < segments[i].end; ++a)
            owner[a] = static_cast<int>(i);
    return owner;
}

std::vector<int> loaded_by_plan(const std::vector<LoadPiece>& pieces, std::uint64_t size)
{
    std::vector<int> owner(size, -1);
    for (const LoadPiece& p : pieces)
        for (std::uint64_t a = p.range.begin; a < p.range.end; ++a) {
            EXPECT_EQ(owner[a], -1) << "byte " << a << " written twice";
            owner[a] = static_cast<int>(p.segment);
        }
    return owner;
}

struct PlanCase {
    const char* name;
    std::vector<Extent> segments;
};

class LoadPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LoadPlan, WritesEachByteOnceFromTheLastSegmentThatHoldsIt)
{
    const std::vector<Extent>& segments = GetParam().segments;
    const std::vector<LoadPiece> pieces = load_plan(segments);
    EXPECT_EQ(loaded_by_plan(pieces, 64), loaded_in_turn(segments, 64));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadPlan,
    ::testing::Values(
        PlanCase{"one", {{8, 24}}},
        PlanCase{"disjoint", {{0, 8}, {16, 24}, {40, 64}}},
        PlanCase{"adjacent", {{0, 8}, {8, 16}}},
        PlanCase{"later_inside_earlier", {{0, 32}, {8, 16}}},
        PlanCase{"earlier_inside_later", {{8, 16}, {0, 32}}},
        PlanCase{"partial_overlaps", {{0, 20}, {10, 30}, {25, 40}, {5, 12}}},
        PlanCase{"later_bridges_two", {{0, 8}, {16, 24}, {4, 20}}},
        PlanCase{"empty_segments", {{8, 8}, {0, 16}, {4, 4}}},
        PlanCase{"same_range_many_times", {{0, 64}, {0, 64}, {0, 64}, {0, 64}}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(LoadPlan, ManyHugeSegmentsCostOnePass)
{
    // 500 segments, each the whole of 64 MiB of RAM: the last one alone is written.
    constexpr std::uint64_t ram = 64u << 20;
    const std::vector<Extent> segments(500, Extent{0, ram});
    const std::vector<LoadPiece> pieces = load_plan(segments);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], (LoadPiece{499, {0, ram}}));

    // Staggered segments that each overlap the next: still at most the union.
    std::vector<Extent> staggered;
    for (std::uint64_t i = 0; i < 500; ++i)
        staggered.push_back({i * 4096, i * 4096 + ram / 2});
    EXPECT_EQ(total(load_plan(staggered)), 499 * 4096 + ram / 2);
}

} // namespace
