// A reader of 32-bit big-endian MIPS ELF files for the host tools: the header,
// the PT_LOAD segments, the section headers and the symbol table. Every read
// is checked against the end of the file; a malformed file throws Error with
// one line naming the field or the limit broken.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::elf32 {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The big-endian field at `offset`. Throws Error when it runs past the end of `bytes`.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// One PT_LOAD segment. `data` points into the file and holds p_filesz bytes;
// the rest up to `memsz` is to be zero-filled.
struct Segment {
    std::uint32_t vaddr = 0;
    std::uint32_t memsz = 0;
    std::span<const std::uint8_t> data;
};

struct Section {
    std::string name; // from the section name string table; empty when the file has none
    std::uint32_t name_offset, type, flags, addr, offset, size, link, info, addralign, entsize;
};

struct Symbol {
    std::string name;
    std::uint32_t name_offset, value, size;
    std::uint8_t info, other;
    std::uint16_t shndx;
};

// A view of an ELF file; the bytes must outlive it.
class File {
public:
    // Checks the identification (ELFCLASS32, ELFDATA2MSB) and that e_machine is EM_MIPS.
    explicit File(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::uint16_t type() const;                 // e_type
    std::uint32_t entry() const;                // e_entry
    std::uint16_t program_header_count() const; // e_phnum

    // The PT_LOAD segments in program header order, each checked to lie in
    // the file, to have p_filesz <= p_memsz and not to wrap past 4 GiB.
    std::vector<Segment> load_segments() const;

    // All section headers, named when e_shstrndx names a string table.
    std::vector<Section> sections() const;

    // The entries of the symbol table (the first SHT_SYMTAB section) in table
    // order; empty when the file has none.
    std::vector<Symbol> symbols() const;

    // The first entry of the symbol table named exactly `name`.
    std::optional<Symbol> find_symbol(std::string_view name) const;

private:
    struct SymbolTable;

    bool fits(std::uint64_t offset, std::uint64_t size) const;
    std::uint32_t section_count() const;
    Section section_header(std::uint32_t index) const;
    std::optional<SymbolTable> symbol_table() const;
    Symbol symbol(const SymbolTable& table, std::uint32_t index) const;

    std::span<const std::uint8_t> bytes_;
};

} // namespace marlune::elf32
