/*
 * Decodes a big-endian ELF image in place, with every multi-byte field assembled by one
 * bounds-checked reader, so neither the host's byte order nor the alignment of the buffer matters.
 * The constructor must accept the identification first; after that the header accessors can read
 * their fields without failing. The queries keep no cache: each reads the header tables again and
 * checks a table's extent before walking it. Section headers serve both the section list and the
 * search for the symbol table, whose entries are then decoded one at a time. Segment data stays a
 * view of the caller's bytes, while names are copied into strings.
 */
#include "tools/elf/elf32.h"

#include <cstddef>
#include <cstdio>
#include <elf.h>

namespace marlune::elf32 {
namespace {

// The structures from elf.h serve only for sizes and field offsets; no pointer into the file is
// ever cast to them. These sizes are also the table strides, which is why a differing e_phentsize
// or e_shentsize is refused.
constexpr std::uint32_t ehdr_size = sizeof(Elf32_Ehdr);
constexpr std::uint32_t phdr_size = sizeof(Elf32_Phdr);
constexpr std::uint32_t shdr_size = sizeof(Elf32_Shdr);
constexpr std::uint32_t sym_size = sizeof(Elf32_Sym);

std::string hex(std::uint64_t v)
{
    // The longest result is "0x", 16 digits and the terminating NUL, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

bool fits_in(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t size)
{
    // Subtracting after the first test avoids the sum offset + size, which could wrap in 64 bits.
    // In a 100-byte file, offset 96 with size 8 fails because 8 > 4, while offset 100 with size 0
    // passes.
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// The result holds 32 bits, so `size` must be at most 4; a larger one would shift the leading
// bytes out.
std::uint32_t be(std::span<const std::uint8_t> bytes, std::uint64_t offset, unsigned size)
{
    if (!fits_in(bytes, offset, size))
        throw Error(std::to_string(size) + "-byte field at " + hex(offset) + " runs past the end of the " +
                    std::to_string(bytes.size()) + "-byte file");
    // The first byte ends up most significant: 0x12 then 0x34 gives 0x12, then 0x1234.
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | bytes[offset + i];
    return v;
}

// The NUL-terminated string at `offset` of a string table. Offset 0 is the
// empty name even in an empty table. `what` names the owner for a message.
template <typename What>
std::string string_at(std::span<const std::uint8_t> strings, std::uint32_t offset, What what)
{
    if (offset == 0 && strings.empty())
        return {};
    // This also keeps the loop below from starting outside the table.
    if (offset >= strings.size())
        throw Error(what() + ": name offset " + hex(offset) + " lies outside its " +
                    std::to_string(strings.size()) + "-byte string table");
    std::string s;
    for (std::size_t i = offset; i < strings.size(); ++i) {
        if (strings[i] == 0)
            return s;
        s.push_back(static_cast<char>(strings[i]));
    }
    // Reached only when the table ends before a NUL; the partial name is dropped rather than
    // returned.
    throw Error(what() + ": name at " + hex(offset) + " runs past the end of its string table");
}

} // namespace

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::uint64_t offset)
{
    return static_cast<std::uint16_t>(be(bytes, offset, 2));
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::uint64_t offset) { return be(bytes, offset, 4); }

// What symbol() needs to decode an entry, gathered once so that a walk over the table doesn't
// search the sections again. `strings` views the file's bytes, and `index` is used only in
// messages.
struct File::SymbolTable {
    std::uint32_t index;  // of its section
    std::uint64_t offset; // of its first entry in the file
    std::uint32_t count;  // whole entries
    std::span<const std::uint8_t> strings;
};

File::File(std::span<const std::uint8_t> bytes) : bytes_(bytes)
{
    // This must come first: the identification bytes below are indexed without a check of their
    // own.
    if (!fits(0, ehdr_size))
        throw Error("file of " + std::to_string(bytes.size()) + " bytes is shorter than the " +
                    std::to_string(ehdr_size) + "-byte ELF header");
    if (bytes[EI_MAG0] != ELFMAG0 || bytes[EI_MAG1] != ELFMAG1 || bytes[EI_MAG2] != ELFMAG2 ||
        bytes[EI_MAG3] != ELFMAG3)
        throw Error("no ELF magic number");
    if (bytes[EI_CLASS] != ELFCLASS32)
        throw Error("ELF class " + std::to_string(bytes[EI_CLASS]) + " is not ELFCLASS32");
    if (bytes[EI_DATA] != ELFDATA2MSB)
        throw Error("ELF data encoding " + std::to_string(bytes[EI_DATA]) +
                    " is not big-endian (ELFDATA2MSB)");
    // Read only after the encoding check, since be16 would give a byte-swapped machine number for
    // a little-endian file.
    const std::uint16_t machine = be16(bytes, offsetof(Elf32_Ehdr, e_machine));
    if (machine != EM_MIPS)
        throw Error("e_machine " + std::to_string(machine) + " is not EM_MIPS (" + std::to_string(EM_MIPS) +
                    ")");
}

bool File::fits(std::uint64_t offset, std::uint64_t size) const { return fits_in(bytes_, offset, size); }

std::uint16_t File::type() const { return be16(bytes_, offsetof(Elf32_Ehdr, e_type)); }

std::uint32_t File::entry() const { return be32(bytes_, offsetof(Elf32_Ehdr, e_entry)); }

std::uint16_t File::program_header_count() const { return be16(bytes_, offsetof(Elf32_Ehdr, e_phnum)); }

std::vector<Segment> File::load_segments() const
{
    const std::uint32_t phoff = be32(bytes_, offsetof(Elf32_Ehdr, e_phoff));
    const std::uint16_t phentsize = be16(bytes_, offsetof(Elf32_Ehdr, e_phentsize));
    const std::uint16_t phnum = program_header_count();
    std::vector<Segment> segments;
    // With no program headers, the entry size and table offset are not looked at, so their values
    // cannot cause a refusal.
    if (phnum == 0)
        return segments;
    if (phentsize != phdr_size)
        throw Error("e_phentsize " + std::to_string(phentsize) + " is not " + std::to_string(phdr_size));
    // Covers the whole table at once, so the header reads in the loop stay inside the file.
    if (!fits(phoff, std::uint64_t{phnum} * phdr_size))
        throw Error("program header table at " + hex(phoff) + " runs past the end of the file");

    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t{i} * phdr_size;
        if (be32(bytes_, ph + offsetof(Elf32_Phdr, p_type)) != PT_LOAD)
            continue;
        const std::uint32_t offset = be32(bytes_, ph + offsetof(Elf32_Phdr, p_offset));
        const std::uint32_t vaddr = be32(bytes_, ph + offsetof(Elf32_Phdr, p_vaddr));
        const std::uint32_t filesz = be32(bytes_, ph + offsetof(Elf32_Phdr, p_filesz));
        const std::uint32_t memsz = be32(bytes_, ph + offsetof(Elf32_Phdr, p_memsz));
        const std::string which = "program header " + std::to_string(i);
        if (filesz > memsz)
            throw Error(which + ": p_filesz " + hex(filesz) + " exceeds p_memsz " + hex(memsz));
        if (!fits(offset, filesz))
            throw Error(which + ": segment bytes " + hex(offset) + "+" + hex(filesz) +
                        " run past the end of the file");
        // The sum is taken in 64 bits, and a segment may end exactly at 4 GiB: 0xFFFFF000 + 0x1000
        // passes, 0xFFFFF000 + 0x1001 is refused.
        if (std::uint64_t{vaddr} + memsz > 0x1'0000'0000ULL)
            throw Error(which + ": segment " + hex(vaddr) + "+" + hex(memsz) +
                        " wraps past the top of the address space");
        segments.push_back({vaddr, memsz, bytes_.subspan(offset, filesz)});
    }
    return segments;
}

std::uint32_t File::section_count() const
{
    const std::uint32_t shoff = be32(bytes_, offsetof(Elf32_Ehdr, e_shoff));
    const std::uint16_t shentsize = be16(bytes_, offsetof(Elf32_Ehdr, e_shentsize));
    const std::uint16_t shnum = be16(bytes_, offsetof(Elf32_Ehdr, e_shnum));
    if (shnum == 0)
        return 0;
    if (shentsize != shdr_size)
        throw Error("e_shentsize " + std::to_string(shentsize) + " is not " + std::to_string(shdr_size));
    if (!fits(shoff, std::uint64_t{shnum} * shdr_size))
        throw Error("section header table at " + hex(shoff) + " runs past the end of the file");
    return shnum;
}

// Call only with an index below section_count(), which checked the table.
Section File::section_header(std::uint32_t index) const
{
    // Held in 64 bits so that adding the index times the header size cannot wrap.
    const std::uint64_t shoff = be32(bytes_, offsetof(Elf32_Ehdr, e_shoff));
    const std::uint64_t sh = shoff + std::uint64_t{index} * shdr_size;
    auto field = [&](std::size_t offset) { return be32(bytes_, sh + offset); };
    // The numeric members have no initializers, so each one must be assigned below. The name stays
    // empty; sections() fills it in.
    Section s;
    s.name_offset = field(offsetof(Elf32_Shdr, sh_name));
    s.type = field(offsetof(Elf32_Shdr, sh_type));
    s.flags = field(offsetof(Elf32_Shdr, sh_flags));
    s.addr = field(offsetof(Elf32_Shdr, sh_addr));
    s.offset = field(offsetof(Elf32_Shdr, sh_offset));
    s.size = field(offsetof(Elf32_Shdr, sh_size));
    s.link = field(offsetof(Elf32_Shdr, sh_link));
    s.info = field(offsetof(Elf32_Shdr, sh_info));
    s.addralign = field(offsetof(Elf32_Shdr, sh_addralign));
    s.entsize = field(offsetof(Elf32_Shdr, sh_entsize));
    return s;
}

std::vector<Section> File::sections() const
{
    const std::uint32_t count = section_count();
    std::vector<Section> sections;
    for (std::uint32_t i = 0; i < count; ++i)
        sections.push_back(section_header(i));
    // Names need a second pass, because the section holding them may come anywhere in the table.
    const std::uint16_t shstrndx = be16(bytes_, offsetof(Elf32_Ehdr, e_shstrndx));
    if (count == 0 || shstrndx == SHN_UNDEF)
        return sections;
    if (shstrndx >= count)
        throw Error("e_shstrndx " + std::to_string(shstrndx) + " is past the " + std::to_string(count) +
                    " section headers");
    const Section& names = sections[shstrndx];
    if (!fits(names.offset, names.size))
        throw Error("section name table (section " + std::to_string(shstrndx) + ") lies outside the file");
    // subspan does no checking of its own, hence the fits test before it.
    const auto strings = bytes_.subspan(names.offset, names.size);
    for (std::uint32_t i = 0; i < count; ++i)
        sections[i].name =
            string_at(strings, sections[i].name_offset, [i] { return "section " + std::to_string(i); });
    return sections;
}

// Stops at the first SHT_SYMTAB section and ignores later ones. A damaged table throws, so nullopt
// means only that there is none.
std::optional<File::SymbolTable> File::symbol_table() const
{
    const std::uint32_t count = section_count();
    for (std::uint32_t i = 0; i < count; ++i) {
        const Section s = section_header(i);
        if (s.type != SHT_SYMTAB)
            continue;
        if (!fits(s.offset, s.size))
            throw Error("symbol table section " + std::to_string(i) + " lies outside the file");
        // section_header() requires an index below the count, so the link is tested before it is
        // followed.
        if (s.link >= count)
            throw Error("symbol table section " + std::to_string(i) + " links string table section " +
                        std::to_string(s.link) + ", past the " + std::to_string(count) + " section headers");
        const Section strings = section_header(s.link);
        if (!fits(strings.offset, strings.size))
            throw Error("string table section " + std::to_string(s.link) + " lies outside the file");
        // The division drops a partial entry at the end: 40 bytes with 16-byte entries count as 2.
        // The section's own sh_entsize is not consulted.
        return SymbolTable{i, s.offset, s.size / sym_size, bytes_.subspan(strings.offset, strings.size)};
    }
    return std::nullopt;
}

// `index` must be below table.count; symbol_table() has checked that those entries lie in the
// file. The name can still be bad, in which case string_at throws.
Symbol File::symbol(const SymbolTable& table, std::uint32_t index) const
{
    const std::uint64_t at = table.offset + std::uint64_t{index} * sym_size;
    Symbol sym;
    sym.name_offset = be32(bytes_, at + offsetof(Elf32_Sym, st_name));
    sym.value = be32(bytes_, at + offsetof(Elf32_Sym, st_value));
    sym.size = be32(bytes_, at + offsetof(Elf32_Sym, st_size));
    sym.info = static_cast<std::uint8_t>(be(bytes_, at + offsetof(Elf32_Sym, st_info), 1));
    sym.other = static_cast<std::uint8_t>(be(bytes_, at + offsetof(Elf32_Sym, st_other), 1));
    sym.shndx = be16(bytes_, at + offsetof(Elf32_Sym, st_shndx));
    // The owner's description is passed as a callable, so its text is built only when an error
    // needs it.
    sym.name = string_at(table.strings, sym.name_offset, [&] {
        return "symbol " + std::to_string(index) + " of section " + std::to_string(table.index);
    });
    return sym;
}

std::vector<Symbol> File::symbols() const
{
    std::vector<Symbol> symbols;
    // One entry with a bad name makes the whole call throw; no partial list is returned.
    if (const auto table = symbol_table())
        for (std::uint32_t i = 0; i < table->count; ++i)
            symbols.push_back(symbol(*table, i));
    return symbols;
}

std::optional<Symbol> File::find_symbol(std::string_view name) const
{
    // Entries are decoded in turn up to the match, so a bad name before it throws, while one after
    // it goes unnoticed. Each call scans from the start, which makes symbols() the better choice
    // for many lookups.
    if (const auto table = symbol_table())
        for (std::uint32_t i = 0; i < table->count; ++i)
            if (Symbol sym = symbol(*table, i); sym.name == name)
                return sym;
    return std::nullopt;
}

} // namespace marlune::elf32
