/*
 * Runs child processes for the tests and collects their output and exit state, and makes the input
 * data and options the tests share. A Background starts its child in the constructor with both
 * output streams on pipes; wait() drains the pipes, reaps the child and clears the members, so the
 * destructor kills only a child that was not waited for. run() does both steps at once, and
 * run_mkimage() adds a private temporary directory that must be empty afterwards.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mkimage_test {

// This and the prefix below come from macros that must be defined as strings when the tests are
// compiled.
std::string loader_dir() { return MKIMAGE_TEST_LOADER_DIR; }
std::string cross_prefix() { return MARLUNE_MKIMAGE_CROSS_PREFIX; }

marlune::mkimage::Options test_options()
{
    marlune::mkimage::Options options;
    options.loader_dir = loader_dir();
    options.cross_prefix = cross_prefix();
    return options;
}

Bytes random_bytes(std::size_t length, std::uint32_t seed)
{
    Bytes bytes(length);
    // The added 1 gives seed 0 a nonzero state; from a zero state the shifts and xors below would
    // produce nothing but zeros. Equal seeds give equal bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

void write_sparse(const std::string& path, std::uint64_t length, std::span<const std::uint8_t> head)
{
    write_bytes(path, head);
    // Extending the file this way makes the rest read as zeros. A length below the size of head
    // would cut head short.
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        throw std::runtime_error("cannot size " + path);
}

std::uint32_t be(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size)
{
    std::uint8_t word[4] = {};
    // Aligns the field to the right in a zeroed word: the two bytes 12 34 become 00 00 12 34 and
    // load as 0x1234. The size must be 1 to 4 and the field must lie within bytes, as neither is
    // checked here.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, word + 4 - size);
    return marlune::host::load_be32(word);
}

Background::Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // Inherited entries that env also names are left out, so no key appears twice. An empty
        // value is then not added below, which removes the variable.
        if (env.find(key) == env.end())
            env_strings.push_back(entry);
    }
    for (const auto& [key, value] : env)
        if (!value.empty())
            env_strings.push_back(key + "=" + value);
    // These arrays point into env_strings and argv. They are filled only after env_strings is
    // complete, since its growth could move the strings.
    std::vector<char*> envp, args;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile, where a stray
    // write end would delay the end of file in wait(). The copies made by dup2 for the child do
    // not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        // The destructor does not run when a constructor throws, so the first pipe is closed by
        // hand before this.
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with the default actions of the signals that tests
    // send or that end a writer, whatever the test runner ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the two signal sets above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now. If they stayed open, wait() would never see the
    // end of the output.
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
        ::close(out_);
        ::close(err_);
        // posix_spawnp returns the error number itself, so the text is made from rc and not from
        // errno.
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    }
}

Background::~Background()
{
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Does nothing once wait() has reset pid_ to -1, because kill with -1 would address every process
// the caller may signal.
void Background::signal(int sig) const
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

// Call it once per object, as it gives up the descriptors and the process id. Both pipes are read
// in one loop: reading them one after the other could block for good on a child that has filled
// the other pipe.
RunResult Background::wait()
{
    RunResult result{-1, 0, {}, {}};
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream no longer wakes the loop
                // while the other one is still open.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Keeps the destructor from closing these numbers again, which may belong to other files by
    // then.
    out_ = err_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // An exit with 3 gives status 3 and signal 0; a death by SIGTERM gives status -1 and signal
    // SIGTERM.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    return Background(argv, env).wait();
}

RunResult run_mkimage(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    ScratchDir tmp;
    std::vector<std::string> argv{MKIMAGE_TEST_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> full_env = env;
    // Set after copying env, so it replaces a TMPDIR given by the caller.
    full_env["TMPDIR"] = tmp.path();
    RunResult r = run(argv, full_env);
    // Checked while tmp still exists. A failure is recorded without ending the function, so the
    // caller still gets the result.
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "temporary files left behind";
    return r;
}

} // namespace mkimage_test
