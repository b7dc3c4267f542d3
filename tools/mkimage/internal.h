// Pieces of the image builder shared between its source files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/elf/elf32.h"

namespace marlune::mkimage::detail {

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
