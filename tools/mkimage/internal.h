// Pieces of the image builder shared between its source files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace marlune::mkimage::detail {

// A private temporary directory, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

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

// A minimal reader of 32-bit big-endian ELF files.
struct ElfSection {
    std::string name;
    std::uint32_t name_offset, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct ElfSymbol {
    std::string name;
    std::uint32_t name_offset, value, size;
    std::uint8_t info, other;
    std::uint16_t shndx;
};

struct ElfFile {
    std::span<const std::uint8_t> bytes;
    std::vector<ElfSection> sections;
    std::vector<ElfSymbol> symbols; // of the first SHT_SYMTAB section, in table order
};

// Throws Error naming `name` when the file is not a well-formed ELF32 big-endian file.
ElfFile read_elf(std::span<const std::uint8_t> bytes, const std::string& name);

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t offset);

// Throws Error naming `name` at the first field of the boot image file that
// differs from the layout it must have for this raw loader image.
void verify_boot_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> raw_image,
                       const std::string& name);

std::string hex(std::uint64_t value);

} // namespace marlune::mkimage::detail
