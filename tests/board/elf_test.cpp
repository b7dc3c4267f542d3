/*
 * Checks how an ELF file gets into the board's RAM and how damaged files are turned away. Each
 * test reads a prebuilt program into bytes, and these go through parse_elf, elf_symbol or
 * Board::load_elf. The refusal cases take a good file, overwrite one header field with put_be and
 * expect an error whose text names that field or limit. Since one field changes per case, the
 * error can be traced to it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "program.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

// Writes the low size bytes of v at off, highest byte first, as a big-endian file needs. With v =
// 0x28 and size = 2 the shifts are 8 and 0, so 0x00 and then 0x28 are stored. The caller keeps off
// + size within f, since nothing is checked here.
void put_be(std::vector<std::uint8_t>& f, std::size_t off, std::uint32_t v, int size)
{
    for (int i = 0; i < size; ++i)
        f[off + i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// Offsets in the ELF header and in the first program header.
constexpr std::size_t phdr_offset = 52;
// These offsets hold only while the program header table directly follows the 52-byte ELF32
// header.
constexpr std::size_t p_offset_offset = phdr_offset + 4, p_vaddr_offset = phdr_offset + 8,
                      p_filesz_offset = phdr_offset + 16, p_memsz_offset = phdr_offset + 20;

TEST(ElfLoad, LoadsTheSegmentZeroFillsToMemszAndSetsThePcToTheEntry)
{
    const Program program("cp0"); // its BSS makes p_memsz larger than p_filesz
    const ElfImage image = parse_elf(program.bytes);
    ASSERT_EQ(image.segments.size(), 1u);
    const ElfSegment& seg = image.segments[0];
    ASSERT_LT(seg.data.size(), seg.memsz);

    Board board;
    // RAM is filled with 0xEE first, so the zeros found later must come from the load. The fill
    // runs 4 bytes past memsz to show where the load stops.
    board.write(seg.vaddr, std::vector<std::uint8_t>(seg.memsz + 4, 0xEE));
    EXPECT_EQ(board.load_elf(program.bytes), MARLUNE_KERNEL_LOAD_ADDR);

    EXPECT_EQ(board.pc(), MARLUNE_KERNEL_LOAD_ADDR);
    const auto memory = board.read(seg.vaddr, seg.memsz + 4);
    EXPECT_TRUE(std::equal(seg.data.begin(), seg.data.end(), memory.begin()));
    for (std::size_t i = seg.data.size(); i < seg.memsz; ++i)
        ASSERT_EQ(memory[i], 0) << i;
    EXPECT_EQ(memory[seg.memsz], 0xEE); // nothing beyond p_memsz
}

TEST(ElfLoad, FindsSymbols)
{
    const Program program("uart_putc");
    EXPECT_EQ(elf_symbol(program.bytes, "_start"), MARLUNE_KERNEL_LOAD_ADDR);
    EXPECT_EQ(elf_symbol(program.bytes, "wait_before_end"), MARLUNE_KERNEL_LOAD_ADDR + 0x24);
    // A proper prefix of an existing name must not match, so names are compared over their whole
    // length.
    EXPECT_EQ(elf_symbol(program.bytes, "wait_befor"), std::nullopt);
    EXPECT_EQ(elf_symbol(program.bytes, "no_such_symbol"), std::nullopt);
}

// One overwritten header field and the error it must cause. For example, {"phnum", 44, 0, 2, ...}
// zeroes the two bytes at offset 44, and the error must contain "no program headers".
struct Corruption {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    int size;
    const char* message; // part of the error
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class ElfRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(ElfRefuses, NamingTheFieldOrLimit)
{
    const Program program("uart_putc");
    std::vector<std::uint8_t> file = program.bytes;
    put_be(file, GetParam().offset, GetParam().value, GetParam().size);

    Board board;
    try {
        board.load_elf(file);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
    // The board is new, so a zero at the load address shows that the refusal came before a write
    // there.
    EXPECT_EQ(board.read_word(MARLUNE_KERNEL_LOAD_ADDR), 0u) << "nothing loaded";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Fields, ElfRefuses,
    ::testing::Values(Corruption{"magic", 1, 'X', 1, "magic"},
                      Corruption{"class", 4, 2, 1, "ELFCLASS32"},
                      Corruption{"encoding", 5, 1, 1, "big-endian"},
                      Corruption{"type", 16, 1, 2, "ET_EXEC"},
                      Corruption{"machine", 18, 0x28, 2, "EM_MIPS"},
                      Corruption{"phentsize", 42, 56, 2, "e_phentsize"},
                      Corruption{"phnum", 44, 0, 2, "no program headers"},
                      Corruption{"phoff", 28, 0xFFFFFF00, 4, "program header table"},
                      Corruption{"filesz", p_filesz_offset, 0x100000, 4, "p_filesz"},
                      Corruption{"offset", p_offset_offset, 0x7FFFFFF0, 4, "past the end of the file"},
                      Corruption{"outside_ram", p_vaddr_offset, 0x83FFFFF0, 4, "does not fit in the board's RAM"},
                      Corruption{"kuseg", p_vaddr_offset, 0x00060000, 4, "not in KSEG0 or KSEG1"},
                      Corruption{"wraps", p_memsz_offset, 0xFFFFFF00, 4, "wraps"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ElfRefuses, ShortFile)
{
    const Program program("uart_putc");
    // 40 bytes end inside the 52-byte header, so the parser has to check the size before it reads
    // the later fields.
    const std::vector<std::uint8_t> file(program.bytes.begin(), program.bytes.begin() + 40);
    EXPECT_THROW(parse_elf(file), ElfError);
}

TEST(ElfRefuses, FileErrorsNameTheFile)
{
    Board board;
    const std::string missing = program_path("no_such_program");
    try {
        board.load_elf_file(missing);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
}

} // namespace
