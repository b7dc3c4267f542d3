// The board's view of the one kind of ELF file it loads: ELF32, big-endian,
// MIPS, executable. It finds the loadable segments and the entry point and
// can look up a symbol's value; the reading itself is the shared ELF32 reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/elf/elf32.h"

namespace marlune::board {

// A malformed or unsupported file; the message names the field or limit broken.
using ElfError = elf32::Error;

// One PT_LOAD segment. `data` points into the file passed to parse_elf and
// holds p_filesz bytes; the rest up to `memsz` is to be zero-filled.
using ElfSegment = elf32::Segment;

struct ElfImage {
    std::uint32_t entry = 0;
    std::vector<ElfSegment> segments; // in program header order
};

// Checks the header and program headers and returns the loadable segments.
// Throws ElfError.
ElfImage parse_elf(std::span<const std::uint8_t> file);

// The value of the symbol `name` from the file's symbol table, if it has one.
// Throws ElfError when the section headers or the table are malformed.
std::optional<std::uint32_t> elf_symbol(std::span<const std::uint8_t> file, std::string_view name);

} // namespace marlune::board
