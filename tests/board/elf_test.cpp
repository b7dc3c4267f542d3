#include <gtest/gtest.h>

#include <algorithm>

#include "program.h"
#include "tools/support/host_support.h"

using namespace marlune::board;
using namespace marlune::board::testing;

namespace {

void put_be(std::vector<std::uint8_t>& f, std::size_t off, std::uint32_t v, int size)
{
    for (int i = 0; i < size; ++i)
        f[off + i] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - i)));
}

// Offsets in the ELF header and in the first program header.
constexpr std::size_t phdr_offset = 52;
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
    EXPECT_EQ(elf_symbol(program.bytes, "wait_befor"), std::nullopt);
    EXPECT_EQ(elf_symbol(program.bytes, "no_such_symbol"), std::nullopt);
}

// An ELF32 big-endian MIPS executable of `count` PT_LOAD segments, segment i
// at vaddr(i) with p_memsz memsz(i) and its file bytes all `i & 0xFF`
// (filesz bytes each), entry at the first segment.
template <class Vaddr, class Memsz>
std::vector<std::uint8_t> many_segments(unsigned count, std::uint32_t filesz, Vaddr vaddr, Memsz memsz)
{
    const std::uint32_t data = 52 + 32 * count;
    std::vector<std::uint8_t> f(data + count * filesz, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    std::copy(std::begin(ident), std::end(ident), f.begin());
    put_be(f, 16, 2, 2); // ET_EXEC
    put_be(f, 18, 8, 2); // EM_MIPS
    put_be(f, 20, 1, 4); // EV_CURRENT
    put_be(f, 24, vaddr(0), 4);
    put_be(f, 28, 52, 4); // e_phoff
    put_be(f, 40, 52, 2); // e_ehsize
    put_be(f, 42, 32, 2); // e_phentsize
    put_be(f, 44, count, 2);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t ph = 52 + 32 * i;
        put_be(f, ph, 1, 4); // PT_LOAD
        put_be(f, ph + 4, data + i * filesz, 4);
        put_be(f, ph + 8, vaddr(i), 4);
        put_be(f, ph + 12, vaddr(i), 4);
        put_be(f, ph + 16, filesz, 4);
        put_be(f, ph + 20, memsz(i), 4);
        put_be(f, ph + 24, 7, 4);
        std::fill_n(f.begin() + data + i * filesz, filesz, static_cast<std::uint8_t>(i));
    }
    return f;
}

TEST(ElfLoad, OverlappingSegmentsLoadAsIfInTurn)
{
    // 500 segments that each ask for the whole of RAM in zero fill: the last
    // one decides every byte, and the load writes RAM only once.
    const BoardConfig config{};
    const auto file = many_segments(
        500, 16, [](unsigned) { return std::uint32_t{MARLUNE_KSEG0_BASE}; },
        [&](unsigned) { return config.ram_size; });
    Board board(config);
    board.write(MARLUNE_KERNEL_LOAD_ADDR, std::vector<std::uint8_t>(64, 0xEE));
    board.load_elf(file);
    EXPECT_EQ(board.read(MARLUNE_KSEG0_BASE, 16), std::vector<std::uint8_t>(16, 499 & 0xFF));
    EXPECT_EQ(board.read(MARLUNE_KSEG0_BASE + 16, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(board.read(MARLUNE_KERNEL_LOAD_ADDR, 64), std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(board.read(MARLUNE_KSEG0_BASE + config.ram_size - 4, 4), std::vector<std::uint8_t>(4, 0));

    // Staggered: each segment's data lies over the zero fill of the one before.
    const auto staggered = many_segments(
        3, 8, [](unsigned i) { return MARLUNE_KERNEL_LOAD_ADDR + 4 * i; }, [](unsigned) { return 32u; });
    board.load_elf(staggered);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0};
    EXPECT_EQ(board.read(MARLUNE_KERNEL_LOAD_ADDR, 20), expected);
}

TEST(ElfRefuses, ASegmentOutsideRamIsNamedAndNothingIsLoaded)
{
    const BoardConfig config{};
    for (const std::uint32_t bad : {MARLUNE_KSEG0_BASE + config.ram_size - 8, 0x00060000u, 0xC0000000u}) {
        const auto file = many_segments(
            3, 16, [&](unsigned i) { return i == 2 ? bad : MARLUNE_KERNEL_LOAD_ADDR + 0x100 * i; },
            [](unsigned) { return 16u; });
        Board board(config);
        try {
            board.load_elf(file);
            FAIL() << "loaded";
        } catch (const BoardError& e) {
            EXPECT_NE(std::string(e.what()).find("segment 2 at " + marlune::host::hex(bad)),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(board.read_word(MARLUNE_KERNEL_LOAD_ADDR), 0u) << "nothing loaded";
    }
}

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
