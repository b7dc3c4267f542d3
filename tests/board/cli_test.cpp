/*
 * Runs the marlune-board executable through the shell and checks what a user sees: exit status,
 * standard output and standard error. Each test builds an argument string, board_cli() runs it
 * with both streams sent to scratch files, and the returned Result is compared with expected text.
 * Console bytes belong on stdout, while summaries, traces and errors go to stderr. The exit
 * statuses expected are 0 for a halt, a requested hand-off stop or help, 1 for a fault, 2 for a
 * usage or image error and 3 for a spent budget.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "program.h"
#include "scratch_dir.h"

using namespace marlune::board::testing;

namespace {

struct Result {
    // Stays -1 when the shell did not exit normally, so it differs from every exit status the
    // tests expect.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs marlune-board with the given arguments (shell words), while the
// shell command `feeder`, if any, runs beside it.
Result board_cli(const std::string& args, const std::string& feeder = "")
{
    const ScratchDir dir;
    const std::string out = dir / "out", err = dir / "err";
    // The arguments are pasted in unquoted, so a caller must quote whatever the shell would
    // expand.
    std::string cmd = std::string(MARLUNE_BOARD_CLI) + " " + args + " >" + out + " 2>" + err;
    // The exit status is saved before `wait`, which would replace it. Waiting for the feeder keeps
    // it from outliving this call and writing into a later test's run.
    if (!feeder.empty())
        cmd = "(" + feeder + ") & " + cmd + "; status=$?; wait; exit $status";
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(BoardCli, PrintsTheConsoleToStdoutAndASummaryAtAHalt)
{
    const Result r = board_cli(program_path("uart_putc"));

    EXPECT_EQ(r.status, 0) << r.err;
    // The bytes 0x80 and 0xFF must come through unchanged; the output is read back in binary mode
    // for the same reason.
    EXPECT_EQ(r.out, std::string("\x41\x80\xFF\x0A"));
    EXPECT_TRUE(contains(r.err, "halt pc=0x80060048 a0=0x5eed0404 a1=0x5eed0505 a2=0x5eed0606 a3=0x5eed0707 "
                                "instructions="))
        << r.err;
}

TEST(BoardCli, SetsRegistersAtEntry)
{
    // `$7` is a3 and stands in quotes so that the shell leaves it alone. Values may be decimal or
    // hexadecimal: 12 shows up as 0x0000000c. a1 is not given and keeps its starting value.
    const Result r = board_cli(program_path("loops") + " --reg a0=0x11111111 --reg '$7=7' --reg a2=12");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "a0=0x11111111 a1=0x5eed0505 a2=0x0000000c a3=0x00000007")) << r.err;
}

TEST(BoardCli, ContinuesThroughTheHandOffByDefault)
{
    const Result r = board_cli(program_path("handoff"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "hand-off to 0x80060000 from 0x81800000")) << r.err;
    EXPECT_TRUE(contains(r.err, "halt pc=0x80060000")) << r.err;
}

TEST(BoardCli, StopsAtTheHandOffOnRequest)
{
    const Result r = board_cli(program_path("handoff") + " --stop-at-handoff");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "hand-off pc=0x80060000 from=0x81800000 a0=")) << r.err;
    EXPECT_FALSE(contains(r.err, "halt")) << r.err;
}

TEST(BoardCli, FaultExitsNonZero)
{
    // The jump lands past the end of the default RAM, so the fetch itself faults and pc and
    // address are the same.
    const Result r = board_cli(program_path("jump") + " --reg a0=0x84000000");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "fault pc=0x84000000 address=0x84000000 (instruction fetch")) << r.err;
}

TEST(BoardCli, BudgetExitsNonZero)
{
    const Result r = board_cli(program_path("uart_putc") + " --budget 10");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "budget pc=")) << r.err;
}

// 0x82000000 is physical 0x02000000, the first byte past 32 MiB. With the default RAM the program
// runs on until the budget ends it (3); with 32 MiB the jump faults (1).
TEST(BoardCli, SmallerRamFaultsWhereTheDefaultDoesNot)
{
    // The jump program's target lies at 32 MiB.
    const std::string args = program_path("jump") + " --reg a0=0x82000000";
    EXPECT_EQ(board_cli(args + " --budget 1000000").status, 3);
    EXPECT_EQ(board_cli(args + " --ram 32M").status, 1);
}

TEST(BoardCli, PrintsTracedCacheAndSyncInstructions)
{
    // Loaded here only for its symbols, so the expected pcs follow the program as built.
    const Program program("cache_sync");
    const Result r = board_cli(program_path("cache_sync") + " --trace 0x80060000:0x80060100");
    EXPECT_EQ(r.status, 0) << r.err;
    char expected[200];
    // The three lines are matched as one string, so they must appear in this order with nothing
    // between them. They take well under the 200 bytes of the buffer.
    std::snprintf(expected, sizeof expected,
                  "trace: pc=0x%08x cache 0x15, 0x80100020\n"
                  "trace: pc=0x%08x cache 0x10, 0x80100020\n"
                  "trace: pc=0x%08x sync 0\n",
                  program.sym("first_cache"), program.sym("second_cache"), program.sym("the_sync"));
    EXPECT_TRUE(contains(r.err, expected)) << r.err;
}

TEST(BoardCli, HelpNamesEveryOption)
{
    const Result r = board_cli("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--ram", "--reg", "--status", "--config", "--trace", "--budget", "--stop-at-handoff"})
        EXPECT_TRUE(contains(r.out, option)) << option;
}

// Each mistake must end with status 2, exactly one line on stderr and nothing on stdout.
// 0x100000000 needs 33 bits and is refused, not truncated; 0x10:0x10 is empty because the end of a
// range is exclusive.
TEST(BoardCli, UsageErrorsGiveOneLineAndExitNonZero)
{
    const std::string image = program_path("loops");
    const std::pair<std::string, std::string> cases[] = {
        {"", "no image given"},
        {image + " --bogus", "unknown option '--bogus'"},
        {image + " --reg a0", "expected NAME=VALUE"},
        {image + " --reg q0=1", "unknown general register 'q0'"},
        {image + " --reg a0=0x100000000", "bad number"},
        {image + " --budget", "--budget needs a value"},
        {image + " --trace 0x10:0x10", "empty range"},
        {image + " --ram 1000", "RAM size"},
        {image + " " + image, "more than one image"},
        {program_path("no_such_program"), program_path("no_such_program")},
        // Files that are no image: read at most a bounded amount, named in one line.
        {"/dev/zero", "/dev/zero: larger than 536870912 bytes"},
        {"/tmp", "/tmp: cannot read: Is a directory"},
        {"/dev/null", "/dev/null: "},
    };
    for (const auto& [args, message] : cases) {
        const Result r = board_cli(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_TRUE(contains(r.err, message)) << args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << args;
    }
}

TEST(BoardCli, AFifoIsReadUpToTheBound)
{
    // A FIFO that never ends is refused at the bound, in one line naming it;
    // one that carries an image is loaded like a file.
    const ScratchDir dir;
    const std::string fifo = dir / "image";
    ASSERT_EQ(std::system(("mkfifo " + fifo).c_str()), 0);
    // Opening a FIFO blocks until the other end is opened too, so the writer has to run beside the
    // CLI. Once the CLI gives up and closes its end, cat fails on its next write and ends, which
    // lets the shell's `wait` return.
    const Result endless = board_cli(fifo, "cat /dev/zero > " + fifo + " 2>/dev/null");
    EXPECT_EQ(endless.status, 2) << endless.err;
    EXPECT_TRUE(contains(endless.err, fifo + ": larger than 536870912 bytes")) << endless.err;
    EXPECT_EQ(std::count(endless.err.begin(), endless.err.end(), '\n'), 1) << endless.err;

    const Result image = board_cli(fifo, "cat " + program_path("uart_putc") + " > " + fifo);
    EXPECT_EQ(image.status, 0) << image.err;
    EXPECT_EQ(image.out, std::string("\x41\x80\xFF\x0A"));
}

} // namespace
