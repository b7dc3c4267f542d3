#include "board/elf.h"

#include <elf.h>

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
    if (const auto symbol = elf32::File(file).find_symbol(name))
        return symbol->value;
    return std::nullopt;
}

} // namespace marlune::board
