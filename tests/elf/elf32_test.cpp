/*
 * Tests the ELF32 reader against a tiny big-endian MIPS executable that TinyElf builds in memory,
 * so the expected offsets and values are known from its layout. Some tests read the intact image
 * and compare segments, sections and symbols with what was put in. Others overwrite a field
 * through `put` and the offset helpers, then expect either an empty result or a one-line
 * elf32::Error. The reader's segments point into the image's bytes, so the image has to outlive
 * the results taken from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <elf.h>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/elf/elf32.h"

namespace elf32 = marlune::elf32;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores the low `size` bytes of `v`, highest first: 0x1234 with size 2 gives 12 34, and size 4
// starts with a shift by 24. The size is at most 4, and the field must lie inside `b`, since
// nothing is checked here.
void put(Bytes& b, std::size_t at, std::uint32_t v, unsigned size)
{
    for (unsigned i = 0; i < size; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// A small ELF32 big-endian MIPS executable: a PT_NOTE and a PT_LOAD program
// header, 8 segment bytes, then .symtab, .strtab and .shstrtab and five
// section headers. In .strtab, "wait" follows "wait_before_end", and "end"
// is the tail of "wait_before_end", as linkers share string tails.
struct TinyElf {
    // The explicit length keeps the embedded NULs, which would otherwise end the view at once.
    // "wait_before_end" starts at offset 1, its tail "end" at 13 and "wait" at 17; the last NUL is
    // at 21.
    static constexpr std::string_view strtab{"\0wait_before_end\0wait\0", 22};
    // The names start at offsets 1, 7, 15 and 23, the values used for sh_name below. The table is
    // 33 bytes long, so 33 is the first offset outside it.
    static constexpr std::string_view shstrtab{"\0.text\0.symtab\0.strtab\0.shstrtab\0", 33};
    static constexpr std::uint32_t base = 0x80060000;

    // Each offset is computed from the ones before it, and members are initialised in declaration
    // order, so these lines must not be reordered. The header takes 52 bytes, which puts the
    // segment at 116, the symbols at 124, their strings at 188 and the section names at 210.
    std::size_t phdr = sizeof(Elf32_Ehdr);
    std::size_t text = phdr + 2 * sizeof(Elf32_Phdr);
    std::size_t symtab = text + 8;
    std::size_t strings = symtab + 4 * sizeof(Elf32_Sym);
    std::size_t section_names = strings + strtab.size();
    // Rounds up to a multiple of four: the names end at 243, so the section headers start at 244.
    std::size_t shdr = (section_names + shstrtab.size() + 3) & ~std::size_t{3};
    // 244 + 5 * 40 gives 444 bytes. They start as zeros, so the constructor writes only the fields
    // that matter, and the section headers are the last thing in the file.
    Bytes bytes = Bytes(shdr + 5 * sizeof(Elf32_Shdr), 0);

    // Offset of a field of section header `index`.
    std::size_t sh(unsigned index, std::size_t field) const
    {
        return shdr + index * sizeof(Elf32_Shdr) + field;
    }
    std::size_t sym(unsigned index, std::size_t field) const
    {
        return symtab + index * sizeof(Elf32_Sym) + field;
    }

    TinyElf()
    {
        const std::uint8_t ident[] = {ELFMAG0,    ELFMAG1,     ELFMAG2,   ELFMAG3,
                                      ELFCLASS32, ELFDATA2MSB, EV_CURRENT};
        std::copy(std::begin(ident), std::end(ident), bytes.begin());
        put(bytes, offsetof(Elf32_Ehdr, e_type), ET_EXEC, 2);
        put(bytes, offsetof(Elf32_Ehdr, e_machine), EM_MIPS, 2);
        // Differs from the segment's address, so a reader that mixed up the two would be noticed.
        put(bytes, offsetof(Elf32_Ehdr, e_entry), base + 4, 4);
        put(bytes, offsetof(Elf32_Ehdr, e_phoff), static_cast<std::uint32_t>(phdr), 4);
        put(bytes, offsetof(Elf32_Ehdr, e_shoff), static_cast<std::uint32_t>(shdr), 4);
        put(bytes, offsetof(Elf32_Ehdr, e_phentsize), sizeof(Elf32_Phdr), 2);
        put(bytes, offsetof(Elf32_Ehdr, e_phnum), 2, 2);
        put(bytes, offsetof(Elf32_Ehdr, e_shentsize), sizeof(Elf32_Shdr), 2);
        put(bytes, offsetof(Elf32_Ehdr, e_shnum), 5, 2);
        // Index of .shstrtab among the section headers below; it has to follow any change in their
        // order.
        put(bytes, offsetof(Elf32_Ehdr, e_shstrndx), 4, 2);

        put(bytes, phdr + offsetof(Elf32_Phdr, p_type), PT_NOTE, 4);
        const std::size_t load = phdr + sizeof(Elf32_Phdr);
        put(bytes, load + offsetof(Elf32_Phdr, p_type), PT_LOAD, 4);
        put(bytes, load + offsetof(Elf32_Phdr, p_offset), static_cast<std::uint32_t>(text), 4);
        put(bytes, load + offsetof(Elf32_Phdr, p_vaddr), base, 4);
        put(bytes, load + offsetof(Elf32_Phdr, p_filesz), 8, 4);
        // Larger than the 8 bytes in the file, so the memory size and the file size cannot be
        // confused.
        put(bytes, load + offsetof(Elf32_Phdr, p_memsz), 0x20, 4);
        for (unsigned i = 0; i < 8; ++i)
            bytes[text + i] = static_cast<std::uint8_t>(0x11 * (i + 1));

        // Entry 0 is the null symbol that an ELF symbol table starts with. The longer name comes
        // before "wait", so a lookup that compared only a prefix would stop at the wrong entry.
        // The last symbol is absolute and has a value outside the segment.
        struct {
            std::uint32_t name, value, size;
            std::uint8_t info;
            std::uint16_t shndx;
        } const symbols[] = {
            {0, 0, 0, 0, SHN_UNDEF},
            {1, base + 0x24, 8, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 1},
            {17, base + 0x10, 0, ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE), 1},
            {13, 0x1234, 0, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS},
        };
        for (unsigned i = 0; i < 4; ++i) {
            put(bytes, sym(i, offsetof(Elf32_Sym, st_name)), symbols[i].name, 4);
            put(bytes, sym(i, offsetof(Elf32_Sym, st_value)), symbols[i].value, 4);
            put(bytes, sym(i, offsetof(Elf32_Sym, st_size)), symbols[i].size, 4);
            put(bytes, sym(i, offsetof(Elf32_Sym, st_info)), symbols[i].info, 1);
            put(bytes, sym(i, offsetof(Elf32_Sym, st_shndx)), symbols[i].shndx, 2);
        }
        std::copy(strtab.begin(), strtab.end(), bytes.begin() + strings);
        std::copy(shstrtab.begin(), shstrtab.end(), bytes.begin() + section_names);

        // The link 3 of .symtab is the index of .strtab in this same list, so inserting a section
        // means adjusting it as well.
        struct {
            std::uint32_t name, type;
            std::size_t offset, size;
            std::uint32_t link;
        } const sections[] = {
            {0, SHT_NULL, 0, 0, 0},
            {1, SHT_PROGBITS, text, 8, 0},
            {7, SHT_SYMTAB, symtab, 4 * sizeof(Elf32_Sym), 3},
            {15, SHT_STRTAB, strings, strtab.size(), 0},
            {23, SHT_STRTAB, section_names, shstrtab.size(), 0},
        };
        for (unsigned i = 0; i < 5; ++i) {
            put(bytes, sh(i, offsetof(Elf32_Shdr, sh_name)), sections[i].name, 4);
            put(bytes, sh(i, offsetof(Elf32_Shdr, sh_type)), sections[i].type, 4);
            put(bytes, sh(i, offsetof(Elf32_Shdr, sh_offset)), static_cast<std::uint32_t>(sections[i].offset),
                4);
            put(bytes, sh(i, offsetof(Elf32_Shdr, sh_size)), static_cast<std::uint32_t>(sections[i].size), 4);
            put(bytes, sh(i, offsetof(Elf32_Shdr, sh_link)), sections[i].link, 4);
        }
    }
};

TEST(Elf32Fields, ReadBigEndianAndRefuseFieldsPastTheEnd)
{
    // With five bytes, offset 3 is the last one that be16 can read and offset 1 the last for be32.
    // One step further needs a byte at index 5.
    const Bytes b{0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(elf32::be16(b, 3), 0x789Au);
    EXPECT_EQ(elf32::be32(b, 1), 0x3456789Au);
    EXPECT_THROW(elf32::be16(b, 4), elf32::Error);
    EXPECT_THROW(elf32::be32(b, 2), elf32::Error);
    // An offset near 2^64 must not wrap around into the file.
    EXPECT_THROW(elf32::be32(b, std::numeric_limits<std::uint64_t>::max() - 1), elf32::Error);
}

TEST(Elf32Segments, SkipOtherProgramHeadersAndPointIntoTheFile)
{
    const TinyElf elf;
    const elf32::File file(elf.bytes);
    EXPECT_EQ(file.entry(), TinyElf::base + 4);
    const auto segments = file.load_segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].vaddr, TinyElf::base);
    EXPECT_EQ(segments[0].memsz, 0x20u);
    // Comparing addresses rather than contents shows that the data is a view into the caller's
    // buffer, not a copy.
    EXPECT_EQ(segments[0].data.data(), elf.bytes.data() + elf.text);
    EXPECT_EQ(segments[0].data.size(), 8u);
}

TEST(Elf32Sections, AreNamedFromTheSectionNameTable)
{
    const TinyElf elf;
    // The File is a temporary and is gone after this statement, so the returned sections must not
    // depend on it. The bytes themselves live on in `elf`.
    const auto sections = elf32::File(elf.bytes).sections();
    std::vector<std::string> names;
    for (const auto& s : sections)
        names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(sections[2].type, std::uint32_t{SHT_SYMTAB});
    EXPECT_EQ(sections[2].link, 3u);
    EXPECT_EQ(sections[2].offset, elf.symtab);
}

TEST(Elf32Symbols, DecodeEveryFieldInTableOrder)
{
    const TinyElf elf;
    const auto symbols = elf32::File(elf.bytes).symbols();
    ASSERT_EQ(symbols.size(), 4u);
    // The null symbol is kept, so a position in the result equals the index in the table.
    EXPECT_EQ(symbols[0].name, "");
    EXPECT_EQ(symbols[1].name, "wait_before_end");
    EXPECT_EQ(symbols[1].value, TinyElf::base + 0x24);
    EXPECT_EQ(symbols[1].size, 8u);
    EXPECT_EQ(ELF32_ST_BIND(symbols[1].info), STB_GLOBAL);
    EXPECT_EQ(ELF32_ST_TYPE(symbols[1].info), STT_FUNC);
    EXPECT_EQ(symbols[1].shndx, 1u);
    EXPECT_EQ(symbols[3].name, "end");
    EXPECT_EQ(symbols[3].shndx, std::uint16_t{SHN_ABS});
}

TEST(Elf32Symbols, LookUpExactNamesOnly)
{
    const TinyElf elf;
    const elf32::File file(elf.bytes);
    // A `value` of nullopt means the name must not be found. "nd" does end a string in the table,
    // but no symbol's name starts there, so searching the raw string table would give a false
    // match.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> value;
    } const cases[] = {
        {"wait", TinyElf::base + 0x10},            // a prefix of an earlier symbol's name
        {"wait_before_end", TinyElf::base + 0x24}, // has a shorter name as its prefix
        {"end", 0x1234},                           // shares its string with the tail of another
        {"wait_befor", std::nullopt},
        {"wait_before_end_", std::nullopt},
        {"nd", std::nullopt},
        {"", 0}, // the null entry has the empty name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sym = file.find_symbol(c.name);
        // Asserted first, so that when `sym` is set the expected value can be dereferenced too.
        ASSERT_EQ(sym.has_value(), c.value.has_value());
        if (sym) {
            EXPECT_EQ(sym->value, *c.value);
        }
    }
}

TEST(Elf32Symbols, NoSectionHeadersMeansNoSymbols)
{
    TinyElf elf;
    // e_shoff still points at the old headers, so the count alone has to decide that there are
    // none. An entry size of 0 must then be accepted, although a wrong size is refused when
    // headers exist.
    put(elf.bytes, offsetof(Elf32_Ehdr, e_shnum), 0, 2);
    put(elf.bytes, offsetof(Elf32_Ehdr, e_shentsize), 0, 2);
    const elf32::File file(elf.bytes);
    EXPECT_TRUE(file.sections().empty());
    EXPECT_TRUE(file.symbols().empty());
    EXPECT_EQ(file.find_symbol("wait"), std::nullopt);
}

// A broken table or name must throw one line naming it, never read past the file.
void expect_refusal(const std::function<void()>& read, const char* message)
{
    // Only elf32::Error counts as a refusal; an exception of another type leaves this function and
    // fails the test.
    try {
        read();
        ADD_FAILURE() << "read";
    } catch (const elf32::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(message), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// Which reads the damage reaches.
enum class Hits { all, symbols, section_names };

struct Damage {
    const char* what;
    // Receives the whole TinyElf, so it can use its offset helpers as well as its bytes.
    std::function<void(TinyElf&)> apply;
    const char* message; // part of the error
    Hits hits;
};

TEST(Elf32Refuses, BrokenTablesAndNames)
{
    // Several values sit just past a limit: name offset 22 is the first outside the 22-byte string
    // table, and a table size of 21 cuts the NUL after "wait", which starts at 0x11. The offset
    // 0xFFFFFFF0 is for sums that wrap: adding the 200 bytes of section headers in 32 bits gives
    // 184, which would seem to lie inside the 444-byte file.
    const Damage cases[] = {
        {"section header table cut short", [](TinyElf& e) { e.bytes.resize(e.bytes.size() - 1); },
         "section header table at", Hits::all},
        {"section header table offset near 4 GiB",
         [](TinyElf& e) { put(e.bytes, offsetof(Elf32_Ehdr, e_shoff), 0xFFFFFFF0, 4); },
         "section header table at", Hits::all},
        {"section header size", [](TinyElf& e) { put(e.bytes, offsetof(Elf32_Ehdr, e_shentsize), 64, 2); },
         "e_shentsize 64", Hits::all},
        {"symbol table past the end",
         [](TinyElf& e) { put(e.bytes, e.sh(2, offsetof(Elf32_Shdr, sh_size)), 0x10000, 4); },
         "symbol table section 2 lies outside the file", Hits::symbols},
        {"symbol table offset wraps",
         [](TinyElf& e) { put(e.bytes, e.sh(2, offsetof(Elf32_Shdr, sh_offset)), 0xFFFFFFF0, 4); },
         "symbol table section 2 lies outside the file", Hits::symbols},
        {"string table link past the headers",
         [](TinyElf& e) { put(e.bytes, e.sh(2, offsetof(Elf32_Shdr, sh_link)), 5, 4); },
         "links string table section 5", Hits::symbols},
        {"string table past the end",
         [](TinyElf& e) { put(e.bytes, e.sh(3, offsetof(Elf32_Shdr, sh_offset)), 0x7FFFFFFF, 4); },
         "string table section 3 lies outside the file", Hits::symbols},
        {"symbol name offset past the string table",
         [](TinyElf& e) { put(e.bytes, e.sym(2, offsetof(Elf32_Sym, st_name)), 22, 4); },
         "symbol 2 of section 2: name offset 0x16 lies outside", Hits::symbols},
        {"symbol name without its NUL",
         [](TinyElf& e) { put(e.bytes, e.sh(3, offsetof(Elf32_Shdr, sh_size)), 21, 4); },
         "symbol 2 of section 2: name at 0x11 runs past the end", Hits::symbols},
        {"section name table index past the headers",
         [](TinyElf& e) { put(e.bytes, offsetof(Elf32_Ehdr, e_shstrndx), 5, 2); }, "e_shstrndx 5",
         Hits::section_names},
        {"section name table past the end",
         [](TinyElf& e) { put(e.bytes, e.sh(4, offsetof(Elf32_Shdr, sh_size)), 0x10000, 4); },
         "section name table (section 4) lies outside the file", Hits::section_names},
        {"section name past its table",
         [](TinyElf& e) { put(e.bytes, e.sh(1, offsetof(Elf32_Shdr, sh_name)), 33, 4); },
         "section 1: name offset 0x21 lies outside", Hits::section_names},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each case, so damage does not add up.
        TinyElf elf;
        c.apply(elf);
        // Stands outside expect_refusal, so the constructor has to accept these images; the errors
        // are due only when a table is read.
        const elf32::File file(elf.bytes);
        if (c.hits != Hits::symbols)
            expect_refusal([&] { file.sections(); }, c.message);
        if (c.hits == Hits::section_names) {
            const auto end = file.find_symbol("end"); // symbols need no section names
            ASSERT_TRUE(end);
            EXPECT_EQ(end->value, 0x1234u);
        } else {
            expect_refusal([&] { file.symbols(); }, c.message);
            // "end" is symbol 3, after the entry that two of the cases damage. The lookup must
            // report the broken symbol 2 rather than skip it and return a match.
            expect_refusal([&] { file.find_symbol("end"); }, c.message);
        }
    }
}

} // namespace
