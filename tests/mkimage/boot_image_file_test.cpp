// The boot image file, field by field, for an image whose end lies on a
// 32-byte boundary (alignment gap 0) and one whose end lies one byte past one
// (gap 31).

#include <gtest/gtest.h>

#include <string_view>

#include "support.h"
#include "tools/mkimage/internal.h"

namespace mk = marlune::mkimage;
using namespace mkimage_test;

namespace {

// The two bases of one image: the ELF fields and symbols count from load_addr, the addresses in
// mk::Layout from link_base. Byte k of the raw image is at load_addr + k in the first view and at
// link_base + k in the second.
constexpr std::uint32_t load_addr = 0x80060000;
constexpr std::uint32_t link_base = 0x81800000;

// Rounds up to a multiple of 4 and leaves a multiple as it is: 0x1001 gives 0x1004, 0x1004 stays.
std::uint32_t align4(std::uint32_t v) { return (v + 3) & ~3u; }

// One expected value in the file: size bytes from offset, read most significant byte first.
struct Field {
    const char* name;
    std::size_t offset;
    unsigned size;
    std::uint32_t expected;
};

// Stops at the end of the file as well as at a zero byte, so a missing terminator or an offset
// past the end gives a short or empty string, not a read out of bounds.
std::string c_string_at(const Bytes& file, std::size_t offset)
{
    std::string s;
    while (offset < file.size() && file[offset] != 0)
        s.push_back(static_cast<char>(file[offset++]));
    return s;
}

// The parameter is the alignment gap in bytes between the image end and the BSS start. Each test
// gets a fresh fixture, so SetUp repeats the search and the build for it.
class BootImageFile : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override
    {
        const unsigned gap = GetParam();
        mk::Options options = test_options();

        // The stream start depends on the loader alone; a first build tells it.
        std::uint32_t stream_start =
            mk::build_image(random_bytes(64, 1), "probe", dir / "probe.elf", options).layout.stream_start;
        // Search deterministic kernels for a stream length that puts the image
        // end `gap` bytes below the next 32-byte boundary. Noise compresses to
        // about its own length, so lengthening the kernel by the missing
        // bytes mostly hits at once.
        const std::uint32_t wanted = (32 - gap) % 32;
        // A non-empty kernel ends the search. The length is corrected after each miss by what this
        // try lacked, so the next try starts from the measured residue.
        for (std::uint32_t length = 3000, tries = 0; tries < 100 && kernel.empty(); ++tries) {
            Bytes candidate = random_bytes(length, 17);
            std::size_t stream_length = mk::compress_kernel(candidate, options.lzma).size();
            std::uint32_t residue = (stream_start + stream_length) % 32;
            if (residue == wanted)
                kernel = std::move(candidate);
            // With gap 31 wanted is 1, so a residue of 30 adds (1 + 32 - 30) % 32 = 3 bytes. After
            // a miss the step is 1 to 31, so the same length is never tried twice in a row.
            length += (wanted + 32 - residue) % 32;
        }
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, which would
        // otherwise check an empty file.
        ASSERT_FALSE(kernel.empty()) << "no kernel gives an alignment gap of " << gap;

        options.raw_output = dir / "loader.bin";
        result = mk::build_image(kernel, "kernel", dir / "boot.elf", options);
        file = read_bytes(dir / "boot.elf");
        raw = read_bytes(dir / "loader.bin");
        n = static_cast<std::uint32_t>(raw.size());
        // The expected offsets follow from the raw image's length alone, not from the file's own
        // headers, so a wrong offset in the file cannot confirm itself. The segment starts at
        // 0x1000; the symbol table takes 6 entries of 16 bytes (96), then come the 81 and 33 bytes
        // of the string tables, and the section headers start at the next multiple of 4.
        symtab = align4(0x1000 + n);
        strtab = symtab + 96;
        shstrtab = strtab + 81;
        shoff = align4(shstrtab + 33);
    }

    void check(const std::vector<Field>& fields)
    {
        for (const Field& f : fields) {
            // The bounds check must come before be() reads the bytes. As a fatal assertion it
            // leaves only this function; the calling test goes on.
            ASSERT_LE(f.offset + f.size, file.size()) << f.name;
            EXPECT_EQ(be(file, f.offset, f.size), f.expected) << f.name << " at file offset " << f.offset;
        }
    }

    // Checks the half-open range from `from` up to but not including `to`. An empty range passes,
    // as the padding before the symbol table does when the gap is 0.
    void expect_zeros(std::size_t from, std::size_t to)
    {
        ASSERT_LE(to, file.size());
        for (std::size_t i = from; i < to; ++i)
            ASSERT_EQ(file[i], 0) << "file offset " << i;
    }

    ScratchDir dir;
    Bytes kernel;
    mk::BuildResult result;
    Bytes file, raw;
    std::uint32_t n = 0, symtab = 0, strtab = 0, shstrtab = 0, shoff = 0;
};

TEST_P(BootImageFile, LayoutAroundTheImageEnd)
{
    const mk::Layout& l = result.layout;
    const std::uint32_t image_end = link_base + n;
    EXPECT_EQ(l.image_size, n);
    EXPECT_EQ(l.stream_end, image_end);
    EXPECT_EQ(l.stream_start + l.stream_length, image_end);
    EXPECT_EQ(l.stream_length, result.stream.size());
    EXPECT_EQ(l.stream_start % 4, 0u);
    EXPECT_EQ(l.bss_start, image_end + GetParam());
    EXPECT_EQ(l.bss_start % 32, 0u);
    EXPECT_EQ(l.bss_end, l.bss_start + 32);
    EXPECT_EQ(l.stack_top, l.bss_end + 8192);
    EXPECT_EQ(l.first_sp, l.stack_top - 16);
    EXPECT_EQ(l.workspace_base, l.stack_top);
    // 7990 is LZMA's count of probabilities for lc + lp = 3: 1846 + (768 << 3), at 4 bytes each.
    EXPECT_EQ(l.workspace_end, l.stack_top + 4 * 7990); // lc 1, lp 2
    EXPECT_EQ(l.copy_length, l.bss_start - link_base);
    EXPECT_LT(l.decoder_start, l.stream_start);
    EXPECT_EQ(l.kernel_size, kernel.size());
    EXPECT_EQ(l.lc, 1u);
    EXPECT_EQ(l.lp, 2u);
    EXPECT_EQ(l.pb, 2u);
}

TEST_P(BootImageFile, RawImageEndsWithTheKernelStream)
{
    EXPECT_EQ(raw, result.raw_image);
    const Bytes& stream = result.stream;
    // Fatal, because the comparison below steps back from the end of raw by the stream's length.
    ASSERT_EQ(n, result.layout.stream_start - link_base + stream.size());
    EXPECT_TRUE(
        std::equal(stream.begin(), stream.end(), raw.end() - static_cast<std::ptrdiff_t>(stream.size())));
    // Properties 0x6D (lc 1, lp 2, pb 2), 8 MiB dictionary, the true size, little-endian.
    const std::uint64_t size = kernel.size();
    // The properties byte is (pb * 5 + lp) * 9 + lc = (2 * 5 + 2) * 9 + 1 = 109 = 0x6D. The
    // dictionary bytes 00 00 80 00 read as 0x00800000. The size field has eight bytes; the upper
    // four are zero for a kernel this small.
    const Bytes header{0x6D,
                       0x00,
                       0x00,
                       0x80,
                       0x00,
                       std::uint8_t(size),
                       std::uint8_t(size >> 8),
                       std::uint8_t(size >> 16),
                       std::uint8_t(size >> 24),
                       0,
                       0,
                       0,
                       0};
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 13), header);
}

TEST_P(BootImageFile, ElfHeader)
{
    // The program header follows the 52-byte ELF header directly. e_shstrndx 4 is the index of
    // .shstrtab in the rows of the SectionHeaders test, so the order there matters.
    check({
        {"magic", 0, 4, 0x7F454C46}, {"class", 4, 1, 1},
        {"data encoding", 5, 1, 2},  {"identification version", 6, 1, 1},
        {"OS ABI", 7, 1, 0},         {"ABI version", 8, 1, 0},
        {"reserved", 9, 4, 0},       {"reserved", 13, 3, 0},
        {"e_type", 16, 2, 2},        {"e_machine", 18, 2, 8},
        {"e_version", 20, 4, 1},     {"e_entry", 24, 4, load_addr},
        {"e_phoff", 28, 4, 52},      {"e_shoff", 32, 4, shoff},
        {"e_flags", 36, 4, 0},       {"e_ehsize", 40, 2, 52},
        {"e_phentsize", 42, 2, 32},  {"e_phnum", 44, 2, 1},
        {"e_shentsize", 46, 2, 40},  {"e_shnum", 48, 2, 5},
        {"e_shstrndx", 50, 2, 4},
    });
}

TEST_P(BootImageFile, ProgramHeader)
{
    // Equal file and memory sizes mean that the segment asks for no zero-filled tail: the BSS lies
    // outside it. Flags 5 are read and execute.
    check({
        {"p_type", 52, 4, 1},
        {"p_offset", 56, 4, 0x1000},
        {"p_vaddr", 60, 4, load_addr},
        {"p_paddr", 64, 4, load_addr},
        {"p_filesz", 68, 4, n},
        {"p_memsz", 72, 4, n},
        {"p_flags", 76, 4, 5},
        {"p_align", 80, 4, 0x1000},
    });
}

TEST_P(BootImageFile, FileOffsetsAndLength)
{
    // Five section headers of 40 bytes end the file.
    EXPECT_EQ(file.size(), shoff + 200);
    // The headers end at 52 + 32 = 84 = 0x54; from there to the segment there is only padding.
    expect_zeros(0x54, 0x1000);
    ASSERT_GE(file.size(), 0x1000 + n);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), file.begin() + 0x1000)) << "the segment is the raw image";
    // With gap 0 the image length is a multiple of 32 and needs no padding. With gap 31 it is one
    // more than such a multiple, so three bytes bring the symbol table to a multiple of 4.
    EXPECT_EQ(symtab - (0x1000 + n), GetParam() == 0 ? 0u : 3u);
    expect_zeros(0x1000 + n, symtab);
    expect_zeros(shstrtab + 33, shoff);
}

TEST_P(BootImageFile, SectionHeaders)
{
    struct Row {
        std::uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
    };
    // In index order: null, .text, .symtab, .strtab, .shstrtab. The names are offsets into
    // .shstrtab. For .symtab, link 3 is the index of .strtab, and info 2 is the index of the first
    // global symbol, after the null and section symbols.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},          {27, 1, 6, load_addr, 0x1000, n, 0, 0, 1, 0},
        {1, 2, 0, 0, symtab, 96, 3, 2, 4, 16},   {9, 3, 0, 0, strtab, 81, 0, 0, 1, 0},
        {17, 3, 0, 0, shstrtab, 33, 0, 0, 1, 0},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("section " + std::to_string(i));
        const std::size_t o = shoff + 40 * i;
        const Row& r = rows[i];
        check({
            {"sh_name", o, 4, r.name},
            {"sh_type", o + 4, 4, r.type},
            {"sh_flags", o + 8, 4, r.flags},
            {"sh_addr", o + 12, 4, r.addr},
            {"sh_offset", o + 16, 4, r.offset},
            {"sh_size", o + 20, 4, r.size},
            {"sh_link", o + 24, 4, r.link},
            {"sh_info", o + 28, 4, r.info},
            {"sh_addralign", o + 32, 4, r.addralign},
            {"sh_entsize", o + 36, 4, r.entsize},
        });
    }
}

TEST_P(BootImageFile, SymbolTable)
{
    struct Row {
        std::uint32_t name, value, size, info, other, shndx;
    };
    // The size symbol is absolute (section index 0xFFF1) because its value n is a length, not an
    // address; the other named symbols belong to section 1, .text. Local symbols come first, as
    // sh_info 2 requires.
    const Row rows[] = {
        {0, 0, 0, 0x00, 0, 0},
        {0, load_addr, 0, 0x03, 0, 1},
        {1, load_addr, 0, 0x10, 0, 1},      // startup
        {9, n, 0, 0x10, 0, 0xFFF1},         // _binary_loader_bin_size
        {33, load_addr, 0, 0x10, 0, 1},     // _binary_loader_bin_start
        {58, load_addr + n, 0, 0x10, 0, 1}, // _binary_loader_bin_end
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE("symbol " + std::to_string(i));
        const std::size_t o = symtab + 16 * i;
        const Row& r = rows[i];
        check({
            {"st_name", o, 4, r.name},
            {"st_value", o + 4, 4, r.value},
            {"st_size", o + 8, 4, r.size},
            {"st_info", o + 12, 1, r.info},
            {"st_other", o + 13, 1, r.other},
            {"st_shndx", o + 14, 2, r.shndx},
        });
    }
}

TEST_P(BootImageFile, StringTables)
{
    // The explicit length keeps the embedded zero bytes; without it the view would end at the
    // first one and be empty.
    constexpr std::string_view strings{
        "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0", 81};
    constexpr std::string_view section_names{"\0.symtab\0.strtab\0.shstrtab\0.text\0", 33};
    // One check covers both tables, since .strtab ends where .shstrtab begins.
    ASSERT_GE(file.size(), shstrtab + 33);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&file[strtab]), 81), strings);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&file[shstrtab]), 33), section_names);

    // The same offsets as st_name in the SymbolTable test, here resolved to the names they select.
    const std::pair<std::uint32_t, const char*> names[] = {{1, "startup"},
                                                           {9, "_binary_loader_bin_size"},
                                                           {33, "_binary_loader_bin_start"},
                                                           {58, "_binary_loader_bin_end"}};
    for (const auto& [offset, name] : names)
        EXPECT_EQ(c_string_at(file, strtab + offset), name);
    const std::pair<std::uint32_t, const char*> sections[] = {
        {1, ".symtab"}, {9, ".strtab"}, {17, ".shstrtab"}, {27, ".text"}};
    for (const auto& [offset, name] : sections)
        EXPECT_EQ(c_string_at(file, shstrtab + offset), name);
}

TEST_P(BootImageFile, ReadelfAcceptsIt)
{
    RunResult r = run({cross_prefix() + "readelf", "-a", dir / "boot.elf"});
    EXPECT_EQ(r.status, 0);
    // readelf can warn about a malformed file on stderr and still exit with 0, so the status alone
    // is not enough.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("LOAD           0x001000 0x80060000 0x80060000"), std::string::npos) << r.out;
}

// The builder's own check of what binutils wrote: any field off, and no file is written.
TEST(BootImageCheck, RefusesEveryKindOfDeviation)
{
    ScratchDir dir;
    mk::BuildResult result =
        mk::build_image(random_bytes(2001, 5), "kernel", dir / "boot.elf", test_options());
    const Bytes good = read_bytes(dir / "boot.elf");
    const std::uint32_t n = result.layout.image_size;
    const std::uint32_t symtab = align4(0x1000 + n);
    // The unchanged file must pass first; otherwise the refusals below would prove nothing about
    // the flipped bytes.
    ASSERT_NO_THROW(mk::detail::verify_boot_image(good, result.raw_image, "boot.elf"));

    // `what` is also the text that the error message must contain. For multi-byte fields the
    // offset is that of the last, least significant byte: e_flags starts at 36, so 39; st_value of
    // symbol 5 starts at 4 in its entry, so 7. The last section header starts 40 bytes before the
    // end, and its sh_addralign ends at byte 35.
    const struct {
        const char* what;
        std::size_t offset;
    } flips[] = {
        {"e_flags", 39},
        {"e_shoff", 35},
        {"p_flags", 79},
        {"p_memsz", 75},
        {"gap before the segment", 0x800},
        {"the segment", 0x1000 + n - 1},
        {"st_value", symtab + 5 * 16 + 7},
        {"st_info", symtab + 2 * 16 + 12},
        {".strtab", symtab + 96 + 20},
        {".shstrtab", symtab + 96 + 81 + 30},
        {"sh_addralign", good.size() - 40 + 35},
    };
    for (const auto& f : flips) {
        Bytes bad = good;
        // Flipping the lowest bit changes the byte whatever it holds; p_flags, for example, goes
        // from 5 to 4.
        bad[f.offset] ^= 0x01;
        try {
            mk::detail::verify_boot_image(bad, result.raw_image, "boot.elf");
            ADD_FAILURE() << "a changed " << f.what << " passed";
        } catch (const mk::Error& e) {
            // The error must name the deviation, so a refusal for some other reason does not
            // count.
            EXPECT_NE(std::string(e.what()).find(f.what), std::string::npos) << e.what();
        }
    }
    // Every field and byte stays right here; only the file's length is off by one.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_THROW(mk::detail::verify_boot_image(longer, result.raw_image, "boot.elf"), mk::Error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AlignmentGap, BootImageFile, ::testing::Values(0u, 31u),
                         [](const auto& info) { return "Gap" + std::to_string(info.param); });
// clang-format on

} // namespace
