// Interruption inside the library: the scope's signal handling, and each
// place where a build looks at the record (the encoder's progress, a cross
// tool's run, a read that waits, the renames) stopping with nothing left.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support.h"
#include "tools/mkimage/internal.h"

namespace mk = marlune::mkimage;
using namespace mkimage_test;

namespace {

// The action of sig now.
void (*action_of(int sig))(int)
{
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler;
}

// The signal of the Interrupted that f threw, 0 when it threw none.
int interruption(const std::function<void()>& f)
{
    try {
        f();
    } catch (const mk::Interrupted& e) {
        return e.signal();
    }
    return 0;
}

TEST(InterruptScope, RecordsTheFirstSignalAndPutsTheActionsBack)
{
    ASSERT_EQ(action_of(SIGTERM), SIG_DFL);
    {
        mk::InterruptScope scope;
        EXPECT_EQ(scope.signal(), 0);
        EXPECT_NE(action_of(SIGTERM), SIG_DFL);
        std::raise(SIGHUP);
        std::raise(SIGTERM);
        EXPECT_EQ(scope.signal(), SIGHUP) << "the first one counts";
        EXPECT_EQ(mk::detail::pending_interrupt(), SIGHUP);
        EXPECT_TRUE(mk::detail::interrupts_handled());
    }
    EXPECT_EQ(action_of(SIGTERM), SIG_DFL);
    EXPECT_EQ(action_of(SIGHUP), SIG_DFL);
    EXPECT_EQ(mk::detail::pending_interrupt(), 0) << "the record goes with the scope";
    EXPECT_FALSE(mk::detail::interrupts_handled());
}

// A signal ignored when the scope begins (nohup, a background job) stays ignored.
TEST(InterruptScope, LeavesAnIgnoredSignalIgnored)
{
    std::signal(SIGHUP, SIG_IGN);
    {
        mk::InterruptScope scope;
        EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
        std::raise(SIGHUP);
        EXPECT_EQ(scope.signal(), 0);
    }
    EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

// The encoder stops at its next progress report after the signal.
TEST(Interruption, StopsTheEncoder)
{
    const Bytes kernel = random_bytes(2 << 20, 31);
    mk::InterruptScope scope;
    std::uint64_t last_done = 0;
    int calls = 0;
    const int sig = interruption([&] {
        mk::compress_kernel(kernel, {}, [&](std::uint64_t done, std::uint64_t) {
            last_done = done;
            if (++calls == 2)
                std::raise(SIGINT);
        });
    });
    EXPECT_EQ(sig, SIGINT);
    EXPECT_EQ(calls, 2) << "no report after the signal";
    EXPECT_LT(last_done, kernel.size());
}

// A signal recorded before the build starts: no temporary directory, no output.
TEST(Interruption, StopsABuildBeforeItsFirstStep)
{
    ScratchDir tmp, out;
    const TmpdirSetting tmpdir(tmp.path());
    mk::Options options = test_options();
    options.raw_output = out / "loader.bin";
    mk::InterruptScope scope;
    std::raise(SIGTERM);
    EXPECT_EQ(interruption([&] { mk::build_image(random_bytes(5000, 1), "k", out / "boot.elf", options); }),
              SIGTERM);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
}

// A cross tool that is running when the signal comes is ended with its
// process group and awaited. Here the tool itself sends the signal to the
// builder, which holds it back until it waits: no moment is missed.
TEST(Interruption, EndsARunningTool)
{
    ScratchDir dir;
    const std::string pid_file = dir / "tool.pid";
    mk::InterruptScope scope;
    std::string output;
    const int sig = interruption([&] {
        mk::detail::run_tool({"sh", "-c", "echo $$ > \"$0\" && kill -HUP $PPID && exec sleep 30", pid_file},
                             dir.path(), output);
    });
    EXPECT_EQ(sig, SIGHUP);
    const Bytes text = read_file(pid_file);
    const pid_t tool = std::stoi(std::string(text.begin(), text.end()));
    EXPECT_NE(::kill(tool, 0), 0) << "the tool is still there";
    EXPECT_EQ(errno, ESRCH);
}

// A FIFO without a writer holds the kernel's read until a signal comes.
TEST(Interruption, EndsAReadThatWaits)
{
    ScratchDir in, out;
    const std::string fifo = in / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    mk::InterruptScope scope;
    // The signal is sent again until the read has given up, as one sent
    // just before the read began would find no call to interrupt.
    std::atomic<bool> done{false};
    const pthread_t reader = ::pthread_self();
    std::thread sender([&] {
        while (!done) {
            ::pthread_kill(reader, SIGINT);
            ::usleep(20'000);
        }
    });
    const int sig = interruption([&] { mk::build_image_file(fifo, out / "boot.elf", test_options()); });
    done = true;
    sender.join();
    EXPECT_EQ(sig, SIGINT);
    EXPECT_EQ(out.entries(), std::vector<std::string>{});
}

// Nothing is renamed once a signal is recorded; the temporaries go with
// their objects.
TEST(Interruption, StopsTheRenames)
{
    ScratchDir dir;
    write_bytes(dir / "image", Bytes{'o', 'l', 'd'});
    mk::InterruptScope scope;
    {
        mk::detail::PendingFile image(mk::detail::check_destination(dir / "image"), Bytes{'n', 'e', 'w'});
        mk::detail::PendingFile raw(mk::detail::check_destination(dir / "raw"), Bytes{'r', 'a', 'w'});
        std::raise(SIGTERM);
        std::vector<mk::detail::PendingFile*> files{&image, &raw};
        EXPECT_EQ(interruption([&] { mk::detail::commit_files(files); }), SIGTERM);
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image"});
    EXPECT_EQ(read_file(dir / "image"), (Bytes{'o', 'l', 'd'}));
}

} // namespace
