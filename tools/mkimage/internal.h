// Pieces of the image builder shared between its source files.
#pragma once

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

// The header at the start of `stream`, which holds at least MARLUNE_STREAM_HEADER_SIZE bytes.
StreamHeader parse_stream_header(std::span<const std::uint8_t> stream);

// Runs a tool with an argument vector (no shell) in the directory cwd, with
// its output captured. Throws Error naming the tool if it cannot be started;
// otherwise returns its exit status (-1 when killed by a signal) and fills
// output with what it wrote.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd, std::string& output);

void write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes bytes to a temporary file next to path; commit() renames it into
// place, and a file never committed is removed.
class PendingFile {
public:
    PendingFile(const std::string& path, std::span<const std::uint8_t> bytes);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    void commit();

private:
    std::string path_;
    std::string temp_;
};

// The symbol table of the ELF file `bytes`, in table order. Throws Error
// naming `name` when the file is not a usable ELF32 big-endian MIPS file.
std::vector<elf32::Symbol> read_symbols(std::span<const std::uint8_t> bytes, const std::string& name);

// Throws Error naming `name` at the first field of the boot image file that
// differs from the layout it must have for this raw loader image.
void verify_boot_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> raw_image,
                       const std::string& name);

} // namespace marlune::mkimage::detail
