/*
 * Runs one small program on the board model and compares the cache and sync events it records with
 * those the program's labels predict. The fixture gives each test a fresh board with the ELF
 * loaded, and a trace range has to be set before the run it is to record.
 */
#include <gtest/gtest.h>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

using Kind = TraceEvent::Kind;

struct CacheSync : ::testing::Test {
    Program program{"cache_sync"};
    Board board;
    void SetUp() override { board.load_elf(program.bytes); }
};

TEST_F(CacheSync, RecordsCacheOperationsAndSyncInExecutionOrder)
{
    board.trace(program.sym("_start"), program.sym("program_end"));

    EXPECT_EQ(board.run().reason, StopReason::halt);

    const std::vector<TraceEvent> expected = {
        {Kind::cache, program.sym("first_cache"), MARLUNE_CACHE_HIT_WB_INV_D, 0x80100020},
        {Kind::cache, program.sym("second_cache"), MARLUNE_CACHE_HIT_INV_I, 0x80100020},
        {Kind::sync, program.sym("the_sync"), 0, 0},
        {Kind::cache, program.sym("after_sync"), MARLUNE_CACHE_HIT_WB_INV_D, 0x800FFFE0}, // negative offset
    };
    EXPECT_EQ(board.trace_events(), expected);
}

TEST_F(CacheSync, RecordsNothingOutsideTheTraceRanges)
{
    // The range is half open: the_sync is its end address and leaves no event.
    board.trace(program.sym("second_cache"), program.sym("the_sync"));

    board.run();

    const std::vector<TraceEvent> expected = {
        {Kind::cache, program.sym("second_cache"), MARLUNE_CACHE_HIT_INV_I, 0x80100020}};
    EXPECT_EQ(board.trace_events(), expected);
}

TEST_F(CacheSync, RecordsNothingWithoutATraceRange)
{
    board.run();
    EXPECT_TRUE(board.trace_events().empty());
}

TEST_F(CacheSync, TraceRangeAddedAfterARunCoversCodeThatAlreadyRan)
{
    board.run();
    board.trace(program.sym("_start"), program.sym("program_end"));

    board.run_from(program.sym("_start"));

    // Four, not eight: the first run had no range and left nothing behind.
    EXPECT_EQ(board.trace_events().size(), 4u);
}

} // namespace
