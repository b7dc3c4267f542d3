// Pieces of the image builder shared between its source files.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/elf/elf32.h"

namespace marlune::mkimage::detail {

// The 13-byte header of an LZMA-alone stream.
struct StreamHeader {
    std::uint8_t properties; // (pb * 5 + lp) * 9 + lc
    bool valid;              // properties is below 225; lc, lp and pb are 0 otherwise
    unsigned lc, lp, pb;
    std::uint32_t dict_size;
    std::uint64_t size; // the uncompressed size; all ones when the stream records none
};

// The signal that an InterruptScope recorded, 0 if none (or no scope lives).
int pending_interrupt();

// True while an InterruptScope lives.
bool interrupts_handled();

// Throws Interrupted when an InterruptScope has recorded a signal.
void check_interrupt();

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, then restores the
// mask; previous() is the mask from before, which a wait that is to be
// interruptible installs for the time it waits (ppoll).
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
    const sigset_t& previous() const { return previous_; }

private:
    sigset_t previous_;
};

// The header at the start of `stream`, which holds at least MARLUNE_STREAM_HEADER_SIZE bytes.
StreamHeader parse_stream_header(std::span<const std::uint8_t> stream);

// Runs a tool with an argument vector (no shell) in the directory cwd, with
// its output captured. Throws Error naming the tool if it cannot be started;
// otherwise returns its exit status (-1 when killed by a signal) and fills
// output with what it wrote.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output);

// Writes bytes as the whole file path, a file in the build's own temporary
// directory. Throws Error naming path.
void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Where an output goes: `path` as given, which messages name, and `target`,
// the file that the output replaces or creates: path with a symbolic link
// followed, so that the link stays and the file it points to is written.
struct Destination {
    std::string path;
    std::string target;
};

// Refuses, with an Error naming path, a destination that cannot become a
// regular file that the build may replace: an existing directory ("cannot
// write: Is a directory"), another kind of file such as a FIFO or a device
// ("cannot write: not a regular file"), a symbolic link to nothing, a file
// without write permission, or a directory that does not exist or cannot be
// written.
Destination check_destination(const std::string& path);

// True when a and b name the same file: the same device and inode when both
// exist (so also through a symbolic or hard link), else the same path once
// made absolute with symbolic links resolved and "." and ".." removed.
bool same_file(const std::string& a, const std::string& b);

// An output written completely to a fresh temporary file next to its
// destination's target, with the mode of the file it replaces; a file that
// commit_files() never puts in place is removed when the object goes.
class PendingFile {
public:
    PendingFile(Destination destination, std::span<const std::uint8_t> bytes);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const Destination& destination() const { return destination_; }

private:
    friend void commit_files(std::span<PendingFile* const> files);
    Destination destination_;
    std::string temp_;
};

// Renames the pending files over their targets in order: all of them or
// none. When one cannot be put in place, each target replaced before it gets
// back the file it had (the same file: content, mode and inode), or is
// removed when it had none, and an Error names the failing destination.
void commit_files(std::span<PendingFile* const> files);

// The symbol table of the ELF file `bytes`, in table order. Throws Error
// naming `name` when the file is not a usable ELF32 big-endian MIPS file.
std::vector<elf32::Symbol> read_symbols(std::span<const std::uint8_t> bytes, const std::string& name);

// Throws Error naming `name` at the first field of the boot image file that
// differs from the layout it must have for this raw loader image.
void verify_boot_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> raw_image,
                       const std::string& name);

} // namespace marlune::mkimage::detail
