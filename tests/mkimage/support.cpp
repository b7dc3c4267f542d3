#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mkimage_test {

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
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

Bytes read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_sparse(const std::string& path, std::uint64_t length, std::span<const std::uint8_t> head)
{
    write_bytes(path, head);
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        throw std::runtime_error("cannot size " + path);
}

std::uint32_t be(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | bytes[offset + i];
    return v;
}

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (env.find(key) == env.end())
            env_strings.push_back(entry);
    }
    for (const auto& [key, value] : env)
        if (!value.empty())
            env_strings.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    }

    RunResult result{-1, {}, {}};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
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
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult run_mkimage(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    ScratchDir tmp;
    std::vector<std::string> argv{MKIMAGE_TEST_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> full_env = env;
    full_env["TMPDIR"] = tmp.path();
    RunResult r = run(argv, full_env);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "temporary files left behind";
    return r;
}

} // namespace mkimage_test
