/*
 * Narrows the shared ELF32 reader to executables with something to load, and reads whole files
 * into memory. Segments point into the caller's bytes, so a buffer from read_file must outlive the
 * image parsed from it.
 */
#include "board/elf.h"

#include <elf.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace marlune::board {

ElfImage parse_elf(std::span<const std::uint8_t> file)
{
    const elf32::File elf(file);
    if (elf.type() != ET_EXEC)
        throw ElfError("e_type " + std::to_string(elf.type()) + " is not ET_EXEC (" +
                       std::to_string(ET_EXEC) + ")");
    if (elf.program_header_count() == 0)
        throw ElfError("no program headers");
    ElfImage image{elf.entry(), elf.load_segments()};
    if (image.segments.empty())
        throw ElfError("no PT_LOAD segment");
    return image;
}

std::optional<std::uint32_t> elf_symbol(std::span<const std::uint8_t> file, std::string_view name)
{
    // This tests whether the symbol was found, not its value, so a symbol at 0 is still returned.
    if (const auto symbol = elf32::File(file).find_symbol(name))
        return symbol->value;
    return std::nullopt;
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open file");
    // Reads to the end without asking for the size first; an empty file gives an empty vector.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error(path + ": read error");
    return bytes;
}

} // namespace marlune::board
