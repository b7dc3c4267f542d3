/*
 * Turns kernels or ready-made LZMA streams into boot images, places them on an emulated board and
 * inspects what a run left behind. An image is built in a scratch directory and read back into a
 * BootImage, whose layout addresses then serve for loading, patching and finding the probe
 * instruction; an address less MARLUNE_LINK_BASE is its offset in the raw image. A test paints
 * memory or forbids stores before the run and checks memory, registers, store records or the cache
 * trace after it. Nothing is kept here between calls: the state lives in the Board and in the
 * values passed.
 */
#include "boot_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "lzma_test_encoder.h"
#include "scratch_dir.h"
#include "tools/support/host_support.h"
#include "transcripts.h"

#ifndef BOOT_FIXTURE_LOADER_DIR
#error "BOOT_FIXTURE_LOADER_DIR must name the directory of the loader archive and its link description"
#endif
#ifndef BOOT_FIXTURE_DEMO_KERNEL
#error "BOOT_FIXTURE_DEMO_KERNEL must name the raw demo kernel"
#endif

namespace boot_fixture {

namespace mk = marlune::mkimage;
using marlune::board::TraceEvent;
using transcripts::hex8;

namespace {

BootImage from_result(mk::BuildResult result, const std::string& path)
{
    return BootImage{result.layout, std::move(result.stream), std::move(result.raw_image), read_file(path)};
}

constexpr std::uint32_t insn_bal_to_next = 0x04110001; // bal .+8: bgezal zero, offset 1
constexpr std::uint32_t ram_base = MARLUNE_KSEG0_BASE;

} // namespace

// ---- images -------------------------------------------------------------------------

std::uint32_t board_ram_size() { return marlune::board::BoardConfig{}.ram_size; }

mk::Options builder_options(const mk::LzmaSettings& lzma, std::uint32_t ram_size)
{
    mk::Options options;
    options.lzma = lzma;
    options.loader_dir = BOOT_FIXTURE_LOADER_DIR;
    options.ram_size = ram_size;
    return options;
}

BootImage build_image(std::span<const std::uint8_t> kernel, const mk::LzmaSettings& lzma,
                      std::uint32_t ram_size)
{
    // Declared first so that it is still in scope when from_result() reads the file back.
    ScratchDir dir;
    const std::string out = dir / "boot.elf";
    return from_result(mk::build_image(kernel, "kernel", out, builder_options(lzma, ram_size)), out);
}

BootImage link_stream(std::span<const std::uint8_t> stream, bool check_header)
{
    ScratchDir dir;
    const std::string out = dir / "boot.elf";
    mk::Options options = builder_options();
    options.check_stream_header = check_header;
    return from_result(mk::link_stream(stream, "kernel stream", out, options), out);
}

// The image comes in by value, so the caller's copy keeps its old byte. The same byte sits at
// index 0 of the stream, at the stream's link offset in the raw image, and at that offset past
// image_segment_offset in the file; at() throws if one of them is too short.
BootImage with_properties_byte(BootImage image, std::uint8_t properties)
{
    const std::size_t at = image.layout.stream_start - MARLUNE_LINK_BASE;
    image.stream.at(0) = properties;
    image.raw_image.at(at) = properties;
    image.file.at(mk::image_segment_offset + at) = properties;
    return image;
}

// Scans the code before the decoder word by word and takes the first match. A MIPS branch counts
// from its delay slot, so offset 1 at address A leads to A + 4 + 4, hence the + 8 below.
std::uint32_t probe_address(const BootImage& image)
{
    const Bytes& raw = image.raw_image;
    const std::size_t code_end = image.layout.decoder_start - MARLUNE_LINK_BASE;
    for (std::size_t at = 0; at + 4 <= code_end; at += 4) {
        if (marlune::host::load_be32(&raw[at]) == insn_bal_to_next)
            return static_cast<std::uint32_t>(MARLUNE_LINK_BASE + at + 8);
    }
    throw std::runtime_error("the loader's start-up holds no branch-and-link to its probe instruction");
}

// ---- payloads -------------------------------------------------------------------------

Bytes demo_kernel() { return read_file(BOOT_FIXTURE_DEMO_KERNEL); }

// ---- kernel stream headers -----------------------------------------------------------------

void set_size_field(Bytes& stream, std::uint64_t size)
{
    // Lowest byte first: size 0x1234 puts 0x34 in byte 5, 0x12 in byte 6 and zeros in bytes 7 to
    // 12. A stream shorter than 13 bytes makes at() throw.
    for (int i = 0; i < 8; ++i)
        stream.at(5 + i) = static_cast<std::uint8_t>(size >> (8 * i));
}

void set_le32(Bytes& stream, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        stream.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes invalid_distance_stream(std::uint32_t kernel_size)
{
    lzma_test::SymbolEncoder enc(mk::default_lc, mk::default_lp, mk::default_pb);
    enc.literals("Marlune");
    enc.match(100, 8); // only 7 bytes written so far
    // More literals, so that the stream does not end right at the bad match.
    for (int i = 0; i < 64; ++i)
        enc.literal(static_cast<std::uint8_t>(i));
    return lzma_test::alone_stream(enc.properties(), mk::default_dict_size, kernel_size, enc.finish());
}

Bytes end_marker_only_stream()
{
    lzma_test::SymbolEncoder enc(mk::default_lc, mk::default_lp, mk::default_pb);
    enc.end_marker();
    return lzma_test::alone_stream(enc.properties(), mk::default_dict_size, ~std::uint64_t{0}, enc.finish());
}

// For example lc 3, lp 0, pb 2 give (2 * 5 + 0) * 9 + 3 = 93. The ranges are not checked here.
std::uint8_t properties_byte(unsigned lc, unsigned lp, unsigned pb)
{
    return static_cast<std::uint8_t>((pb * 5 + lp) * 9 + lc);
}

// ---- registers ---------------------------------------------------------------------------

Registers set_distinct_registers(Board& board, std::uint32_t seed)
{
    Registers r{};
    for (unsigned n = 1; n < r.size(); ++n) {
        // The register number is part of the value, so no two registers share one: with seed 0x42,
        // register 4 gets 0x6A42045E.
        r[n] = 0x6A000000u | (seed & 0xFF) << 16 | n << 8 | (n ^ 0x5A);
        board.set_reg(n, r[n]);
    }
    return r;
}

Registers registers(const Board& board)
{
    Registers r{};
    for (unsigned n = 0; n < r.size(); ++n)
        r[n] = board.reg(n);
    return r;
}

std::array<std::uint32_t, 4> argument_words(const Registers& r) { return {r[4], r[5], r[6], r[7]}; }

// ---- placing the loader -----------------------------------------------------------------------

Registers enter_boot_main(Board& board, const BootImage& image)
{
    const mk::Layout& l = image.layout;
    // The image is loaded before the BSS is painted, so the fill stays even where the two overlap.
    board.load_raw(MARLUNE_LINK_BASE, image.raw_image);
    paint(board, l.bss_start, l.bss_end, bss_fill);
    Registers r = set_distinct_registers(board, 0x42);
    // Must follow set_distinct_registers(), which writes register 29 too; the returned copy is
    // kept in step.
    board.set_reg("sp", l.first_sp);
    r[29] = l.first_sp;
    // Kernel mode, interrupts off, KSEG0 cacheable: as start-up leaves it.
    board.set_status(0x10400000);
    board.set_config((board.config() & ~7u) | 3);
    board.set_pc(l.boot_main);
    return r;
}

// Each byte is picked by its absolute address modulo 4, so begin and end need not be aligned: with
// 0xB55B55B5, an address that is 1 modulo 4 gets 0x5B. begin must not lie above end, or the
// unsigned size wraps.
void paint(Board& board, std::uint32_t begin, std::uint32_t end, std::uint32_t word)
{
    Bytes bytes(end - begin);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * (3 - (begin + i) % 4)));
    board.write(begin, bytes);
}

// Compares bytes, so the result may lie inside a word. The pattern depends on the address alone,
// so the range may be a part of the painted one. A store of the very value already there does not
// show.
std::uint32_t lowest_changed(const Board& board, std::uint32_t begin, std::uint32_t end, std::uint32_t word)
{
    const Bytes bytes = board.read(begin, end - begin);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != static_cast<std::uint8_t>(word >> (8 * (3 - (begin + i) % 4))))
            return static_cast<std::uint32_t>(begin + i);
    return end;
}

// ---- stores --------------------------------------------------------------------------------

void forbid_all_but(Board& board, std::vector<Span> allowed)
{
    // Held in 64 bits so that the end of RAM cannot wrap.
    const std::uint64_t ram_end = std::uint64_t{ram_base} + board.board_config().ram_size;
    std::sort(allowed.begin(), allowed.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::uint64_t at = ram_base;
    // Walks the spans in ascending order and forbids each gap. With offsets from the RAM base,
    // spans [0x1000, 0x2000) and [0x1800, 0x3000) forbid [0, 0x1000) and then everything from
    // 0x3000 up.
    for (const Span& s : allowed) {
        if (s.begin > at)
            board.forbid_stores(static_cast<std::uint32_t>(at), s.begin);
        // The maximum keeps a span nested in an earlier one from moving the position back.
        at = std::max<std::uint64_t>(at, s.end);
    }
    if (at < ram_end)
        board.forbid_stores(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(ram_end));
}

::testing::AssertionResult no_forbidden_stores(const Board& board)
{
    if (board.forbidden_store_count() == 0)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << board.forbidden_store_count() << " forbidden stores, first:";
    const auto& stores = board.forbidden_stores();
    for (std::size_t i = 0; i < stores.size() && i < 8; ++i)
        failure << "\n  " << stores[i].size << " bytes at " << hex8(stores[i].address) << " from pc "
                << hex8(stores[i].pc);
    return failure;
}

// ---- cache trace -------------------------------------------------------------------------------

::testing::AssertionResult is_line_pass(const std::vector<TraceEvent>& events, std::uint32_t first,
                                        std::uint32_t lines, unsigned syncs)
{
    // Two lines and one sync make 5 events: 0 and 1 on the first line, 2 and 3 on the next, 4 the
    // sync.
    const std::uint64_t expected = 2ull * lines + syncs;
    auto describe = [](const TraceEvent& e) {
        return e.kind == TraceEvent::Kind::sync
                   ? "sync at pc " + hex8(e.pc)
                   : "cache " + hex8(e.op) + " on " + hex8(e.address) + " at pc " + hex8(e.pc);
    };
    // The common part is compared before the counts, so a failure names the first wrong event
    // rather than just a wrong total.
    const std::size_t n = std::min<std::uint64_t>(events.size(), expected);
    for (std::size_t i = 0; i < n; ++i) {
        const TraceEvent& e = events[i];
        bool ok;
        std::string want;
        if (i < 2ull * lines) {
            const std::uint32_t line = first + static_cast<std::uint32_t>(i / 2) * MARLUNE_CACHE_LINE;
            const std::uint32_t op = i % 2 == 0 ? MARLUNE_CACHE_HIT_WB_INV_D : MARLUNE_CACHE_HIT_INV_I;
            ok = e.kind == TraceEvent::Kind::cache && e.op == op && e.address == line;
            want = "cache " + hex8(op) + " on " + hex8(line);
        } else {
            ok = e.kind == TraceEvent::Kind::sync;
            want = "sync";
        }
        if (!ok)
            return ::testing::AssertionFailure()
                   << "event " << i << " is " << describe(e) << ", expected " << want;
    }
    if (events.size() != expected) {
        auto failure = ::testing::AssertionFailure();
        failure << events.size() << " events, expected " << expected << " (" << lines << " lines from "
                << hex8(first) << ", " << syncs << " sync)";
        if (events.size() > expected)
            failure << "; the first extra one is " << describe(events[expected]);
        return failure;
    }
    return ::testing::AssertionSuccess();
}

std::uint32_t lines_over(std::uint32_t start, std::uint32_t length)
{
    // Without this case start + length - 1 would fall before start.
    if (length == 0)
        return 0;
    constexpr std::uint32_t mask = ~std::uint32_t{MARLUNE_CACHE_LINE - 1};
    const std::uint32_t first = start & mask;
    const std::uint32_t last = (start + length - 1) & mask;
    return (last - first) / MARLUNE_CACHE_LINE + 1;
}

} // namespace boot_fixture
