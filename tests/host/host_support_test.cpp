// The host programs' shared helpers: whole-file and bounded reads and their
// refusals, hex text, big-endian words, align-up and private temporary directories.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "tools/support/host_support.h"

// Checks the host helpers against the real file system and processes rather than mocks. Most file
// tests make their own TempDir, write known bytes or a FIFO under it, and compare what read_file
// returns or the text of the FileError it throws. The FIFO tests add a second party, a spawned
// writer or a signalling thread, which has to be ended before the test returns. The hex,
// big-endian and align-up tests are plain value tables, and the last group checks how TempDir
// names, places and removes its directory.
extern char** environ;

namespace host = marlune::host;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What read_file threw, or "" when it returned.
std::string read_refusal(const std::string& path)
{
    // Only FileError is turned into text; an exception of another type escapes and fails the
    // calling test.
    try {
        host::read_file(path);
    } catch (const host::FileError& e) {
        return e.what();
    }
    return "";
}

// ---- read_file --------------------------------------------------------------

TEST(ReadFile, ReturnsEveryByteOfARegularFile)
{
    const host::TempDir dir("marlune-host-test");
    Bytes large(200'000); // several of the reader's 64 KiB blocks, the last one partial
    // i * 131 alone would repeat every 256 bytes; i / 256 adds one per run, so byte 0 is 0x00 and
    // byte 256 is 0x01.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
    const Bytes cases[] = {{}, {0x00}, {0x7F, 0x45, 0x4C, 0x46, 0x00, 0xFF}, Bytes(65536, 0xA5), large};
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
        write_bytes(dir / "file", bytes);
        EXPECT_EQ(host::read_file(dir / "file"), bytes);
    }
}

TEST(ReadFile, RefusesADirectoryAndAMissingFileNamingThePath)
{
    const host::TempDir dir("marlune-host-test");
    // On Linux a directory can be opened read-only and only the read fails with EISDIR, so
    // checking the open alone would not give this refusal.
    EXPECT_EQ(read_refusal(dir.path()), dir.path() + ": cannot read: Is a directory");
    EXPECT_EQ(read_refusal(dir / "missing"), dir / "missing" + ": cannot read: No such file or directory");
    EXPECT_EQ(read_refusal(dir / "missing/below"),
              dir / "missing/below" + ": cannot read: No such file or directory");
}

// ---- read_file with a bound -----------------------------------------------------

// Every file gives at most max_bytes + 1 of its first bytes: one more than
// the bound says "larger" without reading the rest.
TEST(BoundedReadFile, GivesAtMostOneByteMoreThanTheBound)
{
    const host::TempDir dir("marlune-host-test");
    Bytes data(200'000);
    // The i / 300 term keeps 64 KiB blocks distinct: byte 0 is 0, while byte 65536 is 65536 / 300
    // = 218, so a repeated block would show.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    // expected is the smaller of length and max_bytes + 1. With a bound of 10, lengths 11 and 12
    // both give 11 bytes; the rows near 65536 put the cut at and just past a block edge.
    const struct {
        std::size_t length;
        std::uint64_t max_bytes;
        std::size_t expected;
    } cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {5, 0, 1},
        {0, 10, 0},
        {10, 10, 10},
        {11, 10, 11},
        {12, 10, 11},
        {200'000, 10, 11},
        {65536, 65535, 65536},
        {200'000, 65536, 65537},
        {200'000, 199'999, 200'000},
        {200'000, 200'000, 200'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, at most " + std::to_string(c.max_bytes));
        // The file is reused, so the old contents must be replaced: the row of length 0 follows
        // one of length 5.
        write_bytes(dir / "file", Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.length)));
        EXPECT_EQ(host::read_file(dir / "file", c.max_bytes),
                  Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.expected)));
    }
}

// Files without an end: a device and a FIFO whose writer never stops.
TEST(BoundedReadFile, StopsOnFilesWithoutAnEnd)
{
    EXPECT_EQ(host::read_file("/dev/zero", 100'000), Bytes(100'001, 0));

    const host::TempDir dir("marlune-host-test");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer ends by SIGPIPE once the reader has closed the FIFO.
    std::string script = "exec cat /dev/zero > \"$0\"";
    // The argument after the script becomes $0, which passes the path without quoting it into the
    // script. exec puts cat in the shell's own process, so waitpid later sees cat's death by
    // signal and not a shell's exit code.
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(),
                    const_cast<char*>(fifo.c_str()), nullptr};
    pid_t writer = 0;
    // The writer has to be started before the read, because opening either end of a FIFO blocks
    // until the other end is opened.
    ASSERT_EQ(::posix_spawnp(&writer, "sh", nullptr, nullptr, argv, environ), 0);
    EXPECT_EQ(host::read_file(fifo, 300'000), Bytes(300'001, 0));
    int status = 0;
    // Waiting comes after the read: the writer ends only when the read end is closed, so waiting
    // first would hang.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "the writer was still writing";
}

// Empty, but it must be installed: SIGUSR1's default action would end the process, and an ignored
// signal would not interrupt the open.
void note_signal(int) {}

// A FIFO without a writer holds the open until a signal handler interrupts
// it: the read is retried while `interrupted` says no, and gives up once it
// says yes.
TEST(BoundedReadFile, GivesUpOnASignalOnlyWhenAsked)
{
    const host::TempDir dir("marlune-host-test");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction action {
    }, previous{};
    action.sa_handler = note_signal; // no SA_RESTART: the open returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    // Taken here because inside the lambda pthread_self would name the sender, and the signals
    // would miss the blocked open.
    const pthread_t reader = ::pthread_self();
    // Signals repeat every 10 ms because one that arrives before the open blocks interrupts
    // nothing, and the test needs three interruptions.
    std::thread sender([&] {
        while (!done) {
            ::pthread_kill(reader, SIGUSR1);
            ::usleep(10'000);
        }
    });
    int asked = 0;
    std::string refusal;
    try {
        // The first two calls answer false and the open is retried; the third answers true and the
        // interruption becomes the FileError.
        host::read_file(fifo, 100, [&] { return ++asked == 3; });
    } catch (const host::FileError& e) {
        refusal = e.what();
    }
    // The sender is stopped and joined before the old action returns, since a late SIGUSR1 under
    // the default action would kill the test process.
    done = true;
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(refusal, fifo + ": cannot read: Interrupted system call");
}

TEST(BoundedReadFile, RefusesLikeTheWholeFileRead)
{
    const host::TempDir dir("marlune-host-test");
    for (const std::string& path : {dir.path(), dir / "missing"}) {
        std::string unbounded = read_refusal(path);
        try {
            host::read_file(path, 10);
            ADD_FAILURE() << path << " was read";
        } catch (const host::FileError& e) {
            EXPECT_EQ(std::string(e.what()), unbounded);
        }
    }
}

// ---- hex -------------------------------------------------------------------------

TEST(HexText, AtLeastEightLowerCaseDigits)
{
    const struct {
        std::uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0x00000000"},
        {0x1000, "0x00001000"},
        {0x80060000, "0x80060000"},
        {0x81CD3A58, "0x81cd3a58"},
        {0xFFFFFFFF, "0xffffffff"},
        {0x100000000, "0x100000000"},
        {0xFFFFFFFFFFFFFFFF, "0xffffffffffffffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::hex(c.value), c.text);
}

// ---- big-endian words ------------------------------------------------------------

TEST(BigEndianWords, MostSignificantByteFirst)
{
    // The 0xEE bytes on both sides are guards that a store wider than four bytes would overwrite.
    std::uint8_t bytes[6] = {0xEE, 0, 0, 0, 0, 0xEE};
    host::store_be32(bytes + 1, 0x81800004);
    EXPECT_EQ(Bytes(bytes, bytes + 6), (Bytes{0xEE, 0x81, 0x80, 0x00, 0x04, 0xEE})) << "only its four bytes";
    EXPECT_EQ(host::load_be32(bytes + 1), 0x81800004u);
    // If 0xFC were widened as a negative number it would become 0xFFFFFFFC, and or-ing it in would
    // turn the upper bytes into 0xFF.
    const std::uint8_t high[4] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(host::load_be32(high), 0xFFFEFDFCu) << "bytes above 0x7F do not sign-extend";
}

// ---- align_up ----------------------------------------------------------------------

static_assert(host::align_up(33, 32) == 64, "align_up is usable in constant expressions");

TEST(AlignUp, NextMultipleOfAnyAlignment)
{
    // Alignments 3 and 7 rule out the power-of-two mask: (100 + 6) & ~6 gives 104, not the 105
    // expected here.
    const struct {
        std::uint64_t value, alignment, expected;
    } cases[] = {
        {0, 1, 0},     {0, 4, 0},
        {0, 7, 0},     {4, 4, 4},
        {32, 32, 32},  {0x1000, 0x1000, 0x1000},
        {1, 4, 4},     {31, 32, 32},
        {33, 32, 64},  {1, 3, 3},
        {9, 3, 9},     {10, 3, 12},
        {100, 7, 105}, {0xFFFFFFFF, 4, 0x100000000}, // no wrap at 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
}

// ---- TempDir -------------------------------------------------------------------------

TEST(TempDir, GoesWithEverythingInIt)
{
    std::string path;
    {
        const host::TempDir dir("marlune-host-test");
        path = dir.path();
        ASSERT_TRUE(fs::is_directory(path));
        EXPECT_EQ(dir.file("a"), path + "/a");
        EXPECT_EQ(dir / "a", path + "/a");
        // Nested directories with files in them make the removal recursive; rmdir on the top
        // directory alone would fail.
        fs::create_directories(dir / "sub/deeper");
        write_bytes(dir / "a", Bytes{1, 2, 3});
        write_bytes(dir / "sub/deeper/b", Bytes{4});
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, LiesInTmpdirWithItsPrefix)
{
    const host::TempDir base("marlune-host-test");
    std::string path;
    {
        // Declared before the two directories, so it is destroyed after them, and base outlives
        // all three to be inspected at the end.
        const TmpdirSetting tmpdir(base.path());
        const host::TempDir first("some-tool");
        const host::TempDir second("some-tool");
        path = first.path();
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(path.rfind(base.path() + "/some-tool.", 0), 0u) << path;
        EXPECT_EQ(path.size(), base.path().size() + std::string("/some-tool.XXXXXX").size()) << path;
        EXPECT_NE(second.path(), path);
    }
    EXPECT_TRUE(fs::is_empty(base.path())) << "both removed";
}

TEST(TempDir, EmptyTmpdirMeansTmp)
{
    const TmpdirSetting tmpdir("");
    const host::TempDir dir("marlune-host-test");
    EXPECT_EQ(dir.path().rfind("/tmp/marlune-host-test.", 0), 0u) << dir.path();
}

TEST(TempDir, RefusesAMissingTmpdirNamingThePattern)
{
    const host::TempDir base("marlune-host-test");
    const TmpdirSetting tmpdir(base / "missing");
    try {
        const host::TempDir dir("some-tool");
        ADD_FAILURE() << "made " << dir.path();
    } catch (const host::FileError& e) {
        // The message shows the pattern with its X's still in place, since no name was generated.
        EXPECT_EQ(std::string(e.what()),
                  base / "missing" + "/some-tool.XXXXXX: cannot create a temporary directory: No such file "
                                     "or directory");
    }
}

} // namespace
