/*
 * Reads files into byte vectors through raw POSIX calls, formats numbers as hexadecimal text and
 * manages the life of a temporary directory. The one-argument read_file passes the largest
 * possible limit to the other overload, so a single loop serves both. Failed system calls become
 * FileError with text taken from errno, which therefore has to survive until the message is built.
 */
#include "tools/support/host_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace marlune::host {

namespace {

[[noreturn]] void cannot_read(const std::string& path, int err)
{
    throw FileError(path + ": cannot read: " + std::strerror(err));
}

} // namespace

std::vector<std::uint8_t> read_file(const std::string& path)
{
    return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t max_bytes,
                                    const std::function<bool()>& interrupted)
{
    // Whether a failed call is to be made again; errno stays as the call left it.
    auto retry = [&] {
        // The callback may make calls that change errno, and cannot_read needs the original value
        // afterwards.
        const int err = errno;
        const bool again = err == EINTR && !(interrupted && interrupted());
        errno = err;
        return again;
    };
    constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
    // The extra byte reveals an oversized file: max_bytes 4 gives limit 5. At the maximum, adding
    // one would wrap to 0 and read nothing.
    const std::uint64_t limit = max_bytes < no_limit ? max_bytes + 1 : no_limit;
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && retry()) {
    }
    if (fd < 0)
        cannot_read(path, errno);
    // Closes the descriptor on every exit below, including the throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0)
        cannot_read(path, errno);
    if (S_ISDIR(st.st_mode))
        cannot_read(path, EISDIR);
    std::vector<std::uint8_t> bytes;
    // The size is only a hint for regular files; the loop still reads until end of file or the
    // limit.
    if (S_ISREG(st.st_mode))
        bytes.reserve(static_cast<std::size_t>(std::min(static_cast<std::uint64_t>(st.st_size), limit)));
    std::uint8_t buffer[1 << 16];
    while (bytes.size() < limit) {
        // With limit 65537, full reads ask for 65536 bytes and then 1.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
        const ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0 && retry())
            continue;
        if (n < 0)
            cannot_read(path, errno);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::string hex(std::uint64_t value)
{
    // The longest result needs 19 bytes: "0x", 16 digits and the terminator.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%08llx", static_cast<unsigned long long>(value));
    return buffer;
}

TempDir::TempDir(std::string_view prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
    // mkdtemp fills in the Xs even when it fails; the message names the pattern.
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr)
        throw FileError(pattern + ": cannot create a temporary directory: " + std::strerror(errno));
    path_ = name;
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports filesystem errors here instead of throwing them from
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace marlune::host
