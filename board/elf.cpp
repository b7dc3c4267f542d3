#include "board/elf.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace marlune::board {
namespace {

constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t kClass32 = 1;
constexpr std::uint8_t kDataMsb = 2;
constexpr std::uint16_t kTypeExec = 2;
constexpr std::uint16_t kMachineMips = 8;
constexpr std::uint32_t kEhdrSize = 52;
constexpr std::uint32_t kPhdrSize = 32;
constexpr std::uint32_t kShdrSize = 40;
constexpr std::uint32_t kSymSize = 16;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Big-endian field access with bounds checks against the whole file.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> file) : file_(file) {}

    bool fits(std::uint64_t offset, std::uint64_t size) const
    {
        return offset <= file_.size() && size <= file_.size() - offset;
    }

    std::uint16_t u16(std::uint64_t off) const
    {
        return static_cast<std::uint16_t>(file_[off] << 8 | file_[off + 1]);
    }

    std::uint32_t u32(std::uint64_t off) const
    {
        return std::uint32_t{file_[off]} << 24 | std::uint32_t{file_[off + 1]} << 16 |
               std::uint32_t{file_[off + 2]} << 8 | std::uint32_t{file_[off + 3]};
    }

    std::span<const std::uint8_t> bytes(std::uint64_t off, std::uint64_t size) const
    {
        return file_.subspan(off, size);
    }

private:
    std::span<const std::uint8_t> file_;
};

Reader checked_header(std::span<const std::uint8_t> file)
{
    Reader r(file);
    if (!r.fits(0, kEhdrSize))
        throw ElfError("file of " + std::to_string(file.size()) + " bytes is shorter than the 52-byte ELF header");
    for (int i = 0; i < 4; ++i)
        if (file[i] != kMagic[i])
            throw ElfError("no ELF magic number");
    if (file[4] != kClass32)
        throw ElfError("ELF class " + std::to_string(file[4]) + " is not ELFCLASS32");
    if (file[5] != kDataMsb)
        throw ElfError("ELF data encoding " + std::to_string(file[5]) + " is not big-endian (ELFDATA2MSB)");
    if (r.u16(18) != kMachineMips)
        throw ElfError("e_machine " + std::to_string(r.u16(18)) + " is not EM_MIPS (8)");
    return r;
}

} // namespace

ElfImage parse_elf(std::span<const std::uint8_t> file)
{
    const Reader r = checked_header(file);
    if (r.u16(16) != kTypeExec)
        throw ElfError("e_type " + std::to_string(r.u16(16)) + " is not ET_EXEC (2)");

    const std::uint32_t phoff = r.u32(28);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    if (phnum == 0)
        throw ElfError("no program headers");
    if (phentsize != kPhdrSize)
        throw ElfError("e_phentsize " + std::to_string(phentsize) + " is not 32");
    if (!r.fits(phoff, std::uint64_t{phnum} * kPhdrSize))
        throw ElfError("program header table at " + hex(phoff) + " runs past the end of the file");

    ElfImage image;
    image.entry = r.u32(24);
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t{i} * kPhdrSize;
        if (r.u32(ph) != kPtLoad)
            continue;
        const std::uint32_t offset = r.u32(ph + 4);
        const std::uint32_t vaddr = r.u32(ph + 8);
        const std::uint32_t filesz = r.u32(ph + 16);
        const std::uint32_t memsz = r.u32(ph + 20);
        const std::string which = "program header " + std::to_string(i);
        if (filesz > memsz)
            throw ElfError(which + ": p_filesz " + hex(filesz) + " exceeds p_memsz " + hex(memsz));
        if (!r.fits(offset, filesz))
            throw ElfError(which + ": segment bytes " + hex(offset) + "+" + hex(filesz) + " run past the end of the file");
        if (std::uint64_t{vaddr} + memsz > 0x1'0000'0000ULL)
            throw ElfError(which + ": segment " + hex(vaddr) + "+" + hex(memsz) + " wraps past the top of the address space");
        image.segments.push_back({vaddr, memsz, r.bytes(offset, filesz)});
    }
    if (image.segments.empty())
        throw ElfError("no PT_LOAD segment");
    return image;
}

std::optional<std::uint32_t> elf_symbol(std::span<const std::uint8_t> file, std::string_view name)
{
    const Reader r = checked_header(file);
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);
    if (shnum == 0)
        return std::nullopt;
    if (shentsize != kShdrSize)
        throw ElfError("e_shentsize " + std::to_string(shentsize) + " is not 40");
    if (!r.fits(shoff, std::uint64_t{shnum} * kShdrSize))
        throw ElfError("section header table at " + hex(shoff) + " runs past the end of the file");

    for (std::uint32_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t{i} * kShdrSize;
        if (r.u32(sh + 4) != kShtSymtab)
            continue;
        const std::uint32_t symoff = r.u32(sh + 16);
        const std::uint32_t symsize = r.u32(sh + 20);
        const std::uint32_t strndx = r.u32(sh + 24);
        if (!r.fits(symoff, symsize) || strndx >= shnum)
            throw ElfError("symbol table section " + std::to_string(i) + " lies outside the file");
        const std::uint64_t strsh = shoff + std::uint64_t{strndx} * kShdrSize;
        const std::uint32_t stroff = r.u32(strsh + 16);
        const std::uint32_t strsize = r.u32(strsh + 20);
        if (!r.fits(stroff, strsize))
            throw ElfError("string table section " + std::to_string(strndx) + " lies outside the file");
        const auto strings = r.bytes(stroff, strsize);

        for (std::uint64_t s = symoff; s + kSymSize <= std::uint64_t{symoff} + symsize; s += kSymSize) {
            const std::uint32_t at = r.u32(s);
            if (at >= strings.size() || strings.size() - at <= name.size())
                continue;
            if (std::string_view(reinterpret_cast<const char*>(strings.data()) + at, name.size()) == name &&
                strings[at + name.size()] == 0)
                return r.u32(s + 4);
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot open file");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error(path + ": read error");
    return bytes;
}

} // namespace marlune::board
