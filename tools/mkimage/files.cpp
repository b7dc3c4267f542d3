// Output files and the cross tools' processes.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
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

// A cross tool's process, the leader of a process group of its own. Unless
// the tool was awaited, the destructor terminates the group and awaits the
// tool, so that no tool outlives the build that started it.
class Tool {
public:
    Tool(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    ~Tool()
    {
        if (pid_ > 0)
            terminate();
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Awaits the tool's exit, looking at the interruption record meanwhile
    // (the signals are unblocked only in the pauses, as `unblocked` says);
    // returns its exit status, -1 when a signal ended it.
    int wait(const sigset_t& unblocked)
    {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (done < 0 && errno != EINTR) {
                const int err = errno;
                pid_ = -1;
                throw Error(name_ + ": lost the process: " + errno_text(err));
            }
            const timespec pause{0, 10'000'000};
            if (::ppoll(nullptr, 0, &pause, &unblocked) < 0 && errno == EINTR)
                detail::check_interrupt();
        }
    }

private:
    // SIGTERM to the group, a second for it to go, then SIGKILL to whatever
    // is left of it; the tool is awaited only then, so that its process id
    // (the group's id) cannot pass to another process before the SIGKILL.
    void terminate()
    {
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                break;
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
        ::kill(-pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_;
    std::string name_;
};

} // namespace
} // namespace marlune::mkimage

namespace marlune::mkimage::detail {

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

    check_interrupt();
    // The interruption signals are held back but while waiting in ppoll, so
    // that none arrives between a check of the record and the wait.
    const InterruptsBlocked blocked;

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
    // The tool gets the signal mask from before, and a process group of its
    // own, which an interruption terminates as a whole.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &blocked.previous());
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int err = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        throw Error(argv[0] + ": cannot run: " + errno_text(err));
    Tool tool(pid, argv[0]);
    ::close(write_end.fd);
    write_end.fd = -1;

    char buffer[4096];
    for (;;) {
        pollfd ready{read_end.fd, POLLIN, 0};
        if (::ppoll(&ready, 1, nullptr, &blocked.previous()) < 0) {
            if (errno != EINTR)
                throw Error(argv[0] + ": lost the process: " + errno_text(errno));
            check_interrupt();
            continue;
        }
        ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return tool.wait(blocked.previous());
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes)
{
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0 || !write_all(f.fd, bytes))
        throw Error(path + ": cannot write: " + errno_text(errno));
}

Destination check_destination(const std::string& path)
{
    auto refuse = [&](const std::string& reason) { throw Error(path + ": cannot write: " + reason); };
    Destination d{path, path};
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const std::filesystem::path target = std::filesystem::canonical(path, ec);
            if (ec == std::errc::no_such_file_or_directory)
                refuse("symbolic link to a missing file");
            if (ec)
                refuse(ec.message());
            d.target = target.string();
            if (::stat(d.target.c_str(), &st) != 0)
                refuse(errno_text(errno));
        }
        if (S_ISDIR(st.st_mode))
            refuse(errno_text(EISDIR));
        if (!S_ISREG(st.st_mode))
            refuse("not a regular file");
        if (::access(d.target.c_str(), W_OK) != 0)
            refuse(errno_text(errno));
    } else if (errno != ENOENT) {
        refuse(errno_text(errno));
    }
    // The temporary file is made, and renamed, in the target's directory.
    std::string dir = std::filesystem::path(d.target).parent_path().string();
    if (dir.empty())
        dir = ".";
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        refuse(errno_text(errno));
    return d;
}

namespace {

// path made absolute, symbolic links of its existing part resolved, "." and
// ".." and a trailing slash removed.
std::filesystem::path normalised(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec)
        p = std::filesystem::absolute(path, ec).lexically_normal();
    if (p.filename().empty() && p.has_parent_path())
        p = p.parent_path();
    return p;
}

// A name next to `target` that no file has: its directory, a dot, its name,
// the process id and a counter. `make` creates the file under the name and
// returns 0, or the errno; a name that exists already is skipped.
template <class Make>
std::string fresh_name(const std::string& target, Make&& make, int& err)
{
    const std::filesystem::path p(target);
    const std::string dir = p.parent_path().string();
    const std::string stem = (dir.empty() ? "" : dir + "/") + "." + p.filename().string() + ".";
    for (unsigned n = 0; n <= 1000; ++n) {
        std::string name = stem + std::to_string(::getpid()) + "." + std::to_string(n);
        err = make(name);
        if (err == 0)
            return name;
        if (err != EEXIST)
            break;
    }
    return "";
}

} // namespace

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return normalised(a) == normalised(b);
}

PendingFile::PendingFile(Destination destination, std::span<const std::uint8_t> bytes)
    : destination_(std::move(destination))
{
    const std::string& path = destination_.path;
    Fd f;
    int err = 0;
    // Created exclusively; the mode is the usual 0666 less the umask.
    temp_ = fresh_name(
        destination_.target,
        [&](const std::string& name) {
            f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return f.fd < 0 ? errno : 0;
        },
        err);
    if (temp_.empty())
        throw Error(path + ": cannot write: " + errno_text(err));
    // A file that is replaced keeps its permissions.
    struct stat st;
    bool ok = true;
    if (::stat(destination_.target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ok = ::fchmod(f.fd, st.st_mode & 0777) == 0;
    ok = ok && write_all(f.fd, bytes);
    err = ok ? 0 : errno;
    const int fd = f.fd;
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

void commit_files(std::span<PendingFile* const> files)
{
    // With the interruption signals held back, a signal either came before
    // (and nothing is renamed) or waits until every file is in place.
    const InterruptsBlocked blocked;
    check_interrupt();

    // A target replaced so far, and the second name under which its old file
    // lives on until every file is in place ("" when it had none).
    struct Replaced {
        const Destination* destination;
        std::string old_file;
    };
    std::vector<Replaced> replaced;
    // Puts back what the replaced targets held, the last first; returns the
    // message part of any that could not be put back.
    auto undo = [&] {
        std::string failures;
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            const std::string& target = it->destination->target;
            const bool ok = it->old_file.empty() ? ::unlink(target.c_str()) == 0 || errno == ENOENT
                                                 : ::rename(it->old_file.c_str(), target.c_str()) == 0;
            if (!ok)
                failures += "; " + it->destination->path +
                            ": cannot put the old file back: " + errno_text(errno) +
                            (it->old_file.empty() ? "" : " (it is " + it->old_file + ")");
        }
        return failures;
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        PendingFile& file = *files[i];
        const Destination& d = file.destination_;
        std::string old_file;
        // Nothing can fail after the last rename, so only the targets
        // before it need their old file kept. A second (hard) link keeps it
        // while the target always shows a complete file; where the file
        // system has no hard links, the old file is moved aside instead.
        bool moved_aside = false;
        struct stat st;
        if (i + 1 < files.size() && ::lstat(d.target.c_str(), &st) == 0) {
            int err = 0;
            old_file = fresh_name(
                d.target,
                [&](const std::string& name) {
                    return ::link(d.target.c_str(), name.c_str()) == 0 ? 0 : errno;
                },
                err);
            if (old_file.empty() && err != EEXIST) {
                old_file = fresh_name(
                    d.target,
                    [&](const std::string& name) {
                        // rename() would replace a file of that name: a name in use is skipped.
                        struct stat taken;
                        if (::lstat(name.c_str(), &taken) == 0)
                            return EEXIST;
                        return ::rename(d.target.c_str(), name.c_str()) == 0 ? 0 : errno;
                    },
                    err);
                moved_aside = !old_file.empty();
            }
            if (old_file.empty())
                throw Error(d.path + ": cannot keep the old file while replacing it: " + errno_text(err) +
                            undo());
        }
        if (::rename(file.temp_.c_str(), d.target.c_str()) != 0) {
            const int err = errno;
            if (moved_aside)
                ::rename(old_file.c_str(), d.target.c_str());
            else if (!old_file.empty())
                ::unlink(old_file.c_str());
            throw Error(d.path + ": cannot write: " + errno_text(err) + undo());
        }
        file.temp_.clear();
        replaced.push_back({&d, old_file});
    }
    for (const Replaced& r : replaced)
        if (!r.old_file.empty())
            ::unlink(r.old_file.c_str());
}

} // namespace marlune::mkimage::detail
