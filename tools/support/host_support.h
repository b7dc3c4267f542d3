// Helpers shared by the host programs: whole-file reads, hexadecimal text,
// big-endian words, alignment and a private temporary directory.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::host {

// A file that cannot be read; what() is one line that starts with its path.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole file. Throws FileError "PATH: cannot read: REASON", also for a
// directory.
std::vector<std::uint8_t> read_file(const std::string& path);

// At most max_bytes + 1 bytes from the start of the file, whatever it is (a
// regular file, a FIFO, a device such as /dev/zero): a result longer than
// max_bytes means that the file holds more, and the caller words that
// refusal. Memory and time stay bounded by max_bytes. Throws FileError like
// read_file.
//
// An open or read that a signal handler interrupts is retried, unless
// `interrupted` is given and returns true then: the read gives up with
// FileError "PATH: cannot read: Interrupted system call", so that a program
// that handles a signal is not held by a FIFO without a writer.
std::vector<std::uint8_t> read_file(const std::string& path, std::uint64_t max_bytes,
                                    const std::function<bool()>& interrupted = {});

// "0x" and at least eight lower-case hexadecimal digits: 0x80060000, 0x00001000.
std::string hex(std::uint64_t value);

// The 32-bit big-endian word at p.
inline std::uint32_t load_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline void store_be32(std::uint8_t* p, std::uint32_t word)
{
    p[0] = static_cast<std::uint8_t>(word >> 24);
    p[1] = static_cast<std::uint8_t>(word >> 16);
    p[2] = static_cast<std::uint8_t>(word >> 8);
    p[3] = static_cast<std::uint8_t>(word);
}

// value rounded up to a multiple of alignment (any nonzero alignment).
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

// A fresh private directory under TMPDIR (else /tmp), named PREFIX.XXXXXX,
// removed with everything in it when the object goes. Throws FileError.
class TempDir {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string operator/(std::string_view name) const { return file(name); }

private:
    std::string path_;
};

} // namespace marlune::host
