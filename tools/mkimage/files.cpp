// Files, the private temporary directory and the cross tools' processes.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"

extern char** environ;

namespace marlune::mkimage {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace
} // namespace marlune::mkimage

namespace marlune::mkimage::detail {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/marlune-mkimage.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error(pattern + ": cannot create temporary directory: " + errno_text(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int run_tool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The tool runs in cwd, so a relative path to the tool itself must not change meaning.
    std::string program = argv.at(0);
    if (program.find('/') != std::string::npos)
        program = std::filesystem::absolute(program).string();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Error(argv[0] + ": cannot run: " + errno_text(errno));
    Fd read_end{fds[0]};
    Fd write_end{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid;
    int err = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw Error(argv[0] + ": cannot run: " + errno_text(err));
    ::close(write_end.fd);
    write_end.fd = -1;

    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Error(argv[0] + ": lost the process: " + errno_text(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace marlune::mkimage::detail

namespace marlune::mkimage {

std::vector<std::uint8_t> read_file(const std::string& path)
{

    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0)
        throw Error(path + ": cannot read: " + errno_text(errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0)
        throw Error(path + ": cannot read: " + errno_text(errno));
    if (S_ISDIR(st.st_mode))
        throw Error(path + ": cannot read: " + errno_text(EISDIR));
    std::vector<std::uint8_t> bytes;
    if (S_ISREG(st.st_mode))
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(path + ": cannot read: " + errno_text(errno));
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

} // namespace marlune::mkimage

namespace marlune::mkimage::detail {

void write_file(const std::string& path, std::span<const std::uint8_t> bytes)
{
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0 || !write_all(f.fd, bytes))
        throw Error(path + ": cannot write: " + errno_text(errno));
}

PendingFile::PendingFile(const std::string& path, std::span<const std::uint8_t> bytes) : path_(path)
{
    std::filesystem::path p(path);
    std::string dir = p.parent_path().string();
    std::string stem = (dir.empty() ? "" : dir + "/") + "." + p.filename().string() + ".";
    Fd f;
    // A fresh name created exclusively; the mode is the usual 0666 less the umask.
    for (unsigned n = 0; f.fd < 0; ++n) {
        temp_ = stem + std::to_string(::getpid()) + "." + std::to_string(n);
        f.fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f.fd < 0 && (errno != EEXIST || n > 1000)) {
            int err = errno;
            temp_.clear();
            throw Error(path + ": cannot write: " + errno_text(err));
        }
    }
    bool ok = write_all(f.fd, bytes);
    int err = ok ? 0 : errno;
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp_.c_str());
        temp_.clear();
        throw Error(path + ": cannot write: " + errno_text(err));
    }
}

PendingFile::~PendingFile()
{
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

void PendingFile::commit()
{
    if (::rename(temp_.c_str(), path_.c_str()) != 0)
        throw Error(path_ + ": cannot write: " + errno_text(errno));
    temp_.clear();
}

} // namespace marlune::mkimage::detail
