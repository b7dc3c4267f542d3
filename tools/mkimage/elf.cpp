// The loader link's symbols, and the check of the boot image file.

#include <cstdio>
#include <elf.h>
#include <string_view>

#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"

namespace marlune::mkimage::detail {
namespace {

// Reads symbols out of a big-endian ELF32 file, and proves that a finished boot image has exactly
// one permitted layout. The check derives every offset from the raw image's length alone, then
// walks the file from the ELF header through segment, symbols and string tables to the section
// headers, comparing fields, contents and padding with expected values. The first difference
// throws an Error naming the file and the part that differs. The string tables and the numeric
// name offsets used in the symbol and section tables must be changed together.
constexpr std::uint32_t ehdr_size = sizeof(Elf32_Ehdr);
constexpr std::uint32_t phdr_size = sizeof(Elf32_Phdr);
constexpr std::uint32_t shdr_size = sizeof(Elf32_Shdr);
constexpr std::uint32_t sym_size = sizeof(Elf32_Sym);

std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment)
{
    // Works only for a power of two, whose low bits the mask clears: 5 aligned to 4 gives (5 + 3)
    // & ~3 = 8, while 8 stays 8.
    return (value + alignment - 1) & ~(alignment - 1);
}

// The string tables of the boot image file: a NUL, then each name and its NUL.
constexpr std::string_view boot_shstrtab{"\0.symtab\0.strtab\0.shstrtab\0.text\0", 33};
// The explicit length is needed because the text starts with a NUL, at which a plain C string
// would end. Names start at offsets 1, 9, 33 and 58, which the symbol table below repeats as
// numbers.
constexpr std::string_view boot_strtab{
    "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81};

// Compares parts of the file with expected values and throws at the first mismatch. It keeps only
// a view of the file and a reference to the name, so both must outlive it.
class Checker {
public:
    Checker(std::span<const std::uint8_t> file, const std::string& name) : file_(file), name_(name) {}

    void field(const char* what, std::size_t offset, unsigned size, std::uint32_t expected)
    {
        // Builds the value from the most significant byte down, whatever the host's byte order:
        // the bytes 00 08 give 8. A size above 4 would push the first bytes out of the 32-bit
        // value.
        std::uint32_t actual = 0;
        for (unsigned i = 0; i < size; ++i)
            actual = (actual << 8) | at(offset + i);
        if (actual != expected)
            fail(std::string(what) + " is " + hex(actual) + ", expected " + hex(expected));
    }

    void zeros(const char* what, std::size_t from, std::size_t to)
    {
        // The range excludes `to`, so an empty gap, where both offsets are equal, passes without
        // reading anything.
        for (std::size_t i = from; i < to; ++i)
            if (at(i) != 0)
                fail(std::string(what) + " holds a nonzero byte at file offset " + hex(i));
    }

    void bytes(const char* what, std::size_t offset, std::span<const std::uint8_t> expected)
    {
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (at(offset + i) != expected[i])
                fail(std::string(what) + " differs at file offset " + hex(offset + i));
    }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw Error(name_ + ": the wrapped boot image breaks its layout: " + what);
    }

private:
    std::uint8_t at(std::size_t offset)
    {
        // Every read of the file passes through here, so a truncated file ends in an error and not
        // in a read past the span.
        if (offset >= file_.size())
            fail("the file ends at " + hex(file_.size()));
        return file_[offset];
    }

    std::span<const std::uint8_t> file_;
    const std::string& name_;
};

std::span<const std::uint8_t> as_bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace

std::string hex(std::uint64_t value)
{
    // Large enough for the longest result: "0x", 16 digits and the NUL take 19 bytes.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
    return buffer;
}

std::vector<elf32::Symbol> read_symbols(std::span<const std::uint8_t> bytes, const std::string& name)
{
    try {
        return elf32::File(bytes).symbols();
    } catch (const elf32::Error& e) {
        // Rethrown as this tool's Error so that the message names the file; other exception types
        // pass through unchanged.
        throw Error(name + ": not a usable ELF32 big-endian file: " + e.what());
    }
}

void verify_boot_image(std::span<const std::uint8_t> file, std::span<const std::uint8_t> raw_image,
                       const std::string& name)
{
    const std::uint32_t n = static_cast<std::uint32_t>(raw_image.size());
    const std::uint32_t load = MARLUNE_KERNEL_LOAD_ADDR;
    const std::uint32_t text_offset = MARLUNE_IMAGE_SEGMENT_OFFSET;
    // The layout follows from n. If the segment ends at 0x2005, the symbols start at 0x2008 and
    // take 6 * 16 = 0x60 bytes, .strtab starts at 0x2068, .shstrtab at 0x20B9, and the section
    // headers at 0x20DC, rounded up from 0x20DA.
    const std::uint32_t symtab_offset = align_up(text_offset + n, 4);
    const std::uint32_t symtab_size = 6 * sym_size;
    const std::uint32_t strtab_offset = symtab_offset + symtab_size;
    const std::uint32_t shstrtab_offset = strtab_offset + boot_strtab.size();
    const std::uint32_t shoff = align_up(shstrtab_offset + boot_shstrtab.size(), 4);
    const std::uint32_t shnum = 5;

    Checker c(file, name);
    // An exact length rules out trailing bytes, which none of the later comparisons would look at.
    if (file.size() != shoff + shnum * shdr_size)
        c.fail("file length is " + hex(file.size()) + ", expected " + hex(shoff + shnum * shdr_size));

    // Only 8 of the 16 bytes are listed; the rest are zero-initialised, so the ABI version and the
    // padding must be zero in the file too.
    static const std::uint8_t ident[EI_NIDENT] = {ELFMAG0,    ELFMAG1,     ELFMAG2,    ELFMAG3,
                                                  ELFCLASS32, ELFDATA2MSB, EV_CURRENT, ELFOSABI_NONE};
    c.bytes("e_ident", 0, ident);
    c.field("e_type", offsetof(Elf32_Ehdr, e_type), 2, ET_EXEC);
    c.field("e_machine", offsetof(Elf32_Ehdr, e_machine), 2, EM_MIPS);
    c.field("e_version", offsetof(Elf32_Ehdr, e_version), 4, EV_CURRENT);
    c.field("e_entry", offsetof(Elf32_Ehdr, e_entry), 4, load);
    c.field("e_phoff", offsetof(Elf32_Ehdr, e_phoff), 4, ehdr_size);
    c.field("e_shoff", offsetof(Elf32_Ehdr, e_shoff), 4, shoff);
    c.field("e_flags", offsetof(Elf32_Ehdr, e_flags), 4, 0);
    c.field("e_ehsize", offsetof(Elf32_Ehdr, e_ehsize), 2, ehdr_size);
    c.field("e_phentsize", offsetof(Elf32_Ehdr, e_phentsize), 2, phdr_size);
    c.field("e_phnum", offsetof(Elf32_Ehdr, e_phnum), 2, 1);
    c.field("e_shentsize", offsetof(Elf32_Ehdr, e_shentsize), 2, shdr_size);
    c.field("e_shnum", offsetof(Elf32_Ehdr, e_shnum), 2, shnum);
    // Index of .shstrtab in the `sections` table below; reordering that table changes this number.
    c.field("e_shstrndx", offsetof(Elf32_Ehdr, e_shstrndx), 2, 4);

    const std::size_t ph = ehdr_size;
    c.field("p_type", ph + offsetof(Elf32_Phdr, p_type), 4, PT_LOAD);
    c.field("p_offset", ph + offsetof(Elf32_Phdr, p_offset), 4, text_offset);
    c.field("p_vaddr", ph + offsetof(Elf32_Phdr, p_vaddr), 4, load);
    c.field("p_paddr", ph + offsetof(Elf32_Phdr, p_paddr), 4, load);
    c.field("p_filesz", ph + offsetof(Elf32_Phdr, p_filesz), 4, n);
    // Equal to p_filesz, so the segment asks for no zero-filled memory beyond the bytes in the
    // file.
    c.field("p_memsz", ph + offsetof(Elf32_Phdr, p_memsz), 4, n);
    c.field("p_flags", ph + offsetof(Elf32_Phdr, p_flags), 4, PF_R | PF_X);
    c.field("p_align", ph + offsetof(Elf32_Phdr, p_align), 4, text_offset);

    c.zeros("the gap before the segment", ph + phdr_size, text_offset);
    c.bytes("the segment", text_offset, raw_image);
    c.zeros("the gap after the segment", text_offset + n, symtab_offset);

    // Symbols: the null entry, the section symbol of .text, then the four globals.
    struct Sym {
        std::uint32_t name, value;
        std::uint8_t info;
        std::uint16_t shndx;
    };
    // The first number is the name's offset in boot_strtab. The size symbol is absolute because
    // its value is a length, not an address in .text, and the end symbol points one past the last
    // byte. The number of entries must agree with the 6 in symtab_size.
    const Sym symbols[] = {
        {0, 0, ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE), SHN_UNDEF},
        {0, load, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), 1},
        {1, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
        {9, n, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS},
        {33, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
        {58, load + n, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
    };
    for (std::size_t i = 0; i < std::size(symbols); ++i) {
        std::size_t o = symtab_offset + i * sym_size;
        c.field("st_name", o + offsetof(Elf32_Sym, st_name), 4, symbols[i].name);
        c.field("st_value", o + offsetof(Elf32_Sym, st_value), 4, symbols[i].value);
        c.field("st_size", o + offsetof(Elf32_Sym, st_size), 4, 0);
        // Binding sits in the high four bits and type in the low four: a global symbol without a
        // type is 0x10, the local section symbol 0x03.
        c.field("st_info", o + offsetof(Elf32_Sym, st_info), 1, symbols[i].info);
        c.field("st_other", o + offsetof(Elf32_Sym, st_other), 1, 0);
        c.field("st_shndx", o + offsetof(Elf32_Sym, st_shndx), 2, symbols[i].shndx);
    }
    c.bytes(".strtab", strtab_offset, as_bytes(boot_strtab));
    c.bytes(".shstrtab", shstrtab_offset, as_bytes(boot_shstrtab));
    // At most three bytes, left by aligning the section headers to 4.
    c.zeros("the gap before the section headers", shstrtab_offset + boot_shstrtab.size(), shoff);

    struct Shdr {
        std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
    };
    // Names are offsets into boot_shstrtab, for example 27 for .text. For the symbol table, link 3
    // is the index of .strtab in this list, and info 2 is the index of the first global symbol,
    // after the two local ones; adding a local symbol would change it.
    const Shdr sections[] = {
        {0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0},
        {27, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load, text_offset, n, 0, 0, 1, 0},
        {1, SHT_SYMTAB, 0, 0, symtab_offset, symtab_size, 3, 2, 4, sym_size},
        {9, SHT_STRTAB, 0, 0, strtab_offset, std::uint32_t(boot_strtab.size()), 0, 0, 1, 0},
        {17, SHT_STRTAB, 0, 0, shstrtab_offset, std::uint32_t(boot_shstrtab.size()), 0, 0, 1, 0},
    };
    for (std::size_t i = 0; i < std::size(sections); ++i) {
        const Shdr& s = sections[i];
        std::size_t o = shoff + i * shdr_size;
        c.field("sh_name", o + offsetof(Elf32_Shdr, sh_name), 4, s.name);
        c.field("sh_type", o + offsetof(Elf32_Shdr, sh_type), 4, s.type);
        c.field("sh_flags", o + offsetof(Elf32_Shdr, sh_flags), 4, s.flags);
        c.field("sh_addr", o + offsetof(Elf32_Shdr, sh_addr), 4, s.addr);
        c.field("sh_offset", o + offsetof(Elf32_Shdr, sh_offset), 4, s.offset);
        c.field("sh_size", o + offsetof(Elf32_Shdr, sh_size), 4, s.size);
        c.field("sh_link", o + offsetof(Elf32_Shdr, sh_link), 4, s.link);
        c.field("sh_info", o + offsetof(Elf32_Shdr, sh_info), 4, s.info);
        c.field("sh_addralign", o + offsetof(Elf32_Shdr, sh_addralign), 4, s.addralign);
        c.field("sh_entsize", o + offsetof(Elf32_Shdr, sh_entsize), 4, s.entsize);
    }
}

} // namespace marlune::mkimage::detail
