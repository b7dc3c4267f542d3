// boot_main on the board, entered directly in the raw loader image at the
// link base with the entry state that start-up leaves: the three ends of the
// boot and their transcripts, the hand-off, the BSS words, every refusal of
// a stream that does not end where its header says, the workspace bound by
// the RAM end, the cache maintenance over the kernel and where the loader
// stores.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/kernel_size.h"
#include "boot_fixture.h"
#include "transcripts.h"
#include "lzma_test_encoder.h"

namespace {

using namespace boot_fixture;
using namespace transcripts;
using marlune::board::BoardConfig;
using marlune::board::RunOptions;
using marlune::board::Stop;
using marlune::board::StopReason;
namespace mk = marlune::mkimage;

constexpr std::uint32_t load_addr = MARLUNE_KERNEL_LOAD_ADDR;
constexpr std::uint64_t boot_budget = 200'000'000;
constexpr std::uint32_t window_paint = 0x3C3C3C3C;

// Registers that the hand-off brings back to their values at boot_main's entry.
constexpr unsigned kept_registers[] = {4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 30, 31};

const BootImage& demo_image()
{
    static const BootImage image = build_image(demo_kernel());
    return image;
}

Bytes demo_xz_stream() { return read_file(LOADER_TEST_DEMO_XZ_STREAM); }

std::uint32_t bss_word(const Board& board, const mk::Layout& l, unsigned n)
{
    return board.read_word(l.bss_start + 4 * n);
}

// Runs boot_main to its end, tracing the loader's own code (the decoder
// after it runs untraced).
Stop run_boot_main(Board& board, const BootImage& image)
{
    board.trace(MARLUNE_LINK_BASE, image.layout.decoder_start);
    RunOptions options;
    options.budget = boot_budget;
    return board.run(options);
}

// A halt inside the loader's own code, not in the decoder or elsewhere.
::testing::AssertionResult halted_in_loader(const Stop& stop, const mk::Layout& l)
{
    if (stop.reason != StopReason::halt)
        return ::testing::AssertionFailure() << "the run ended as " << describe(stop) << ", not a halt";
    if (stop.pc < MARLUNE_LINK_BASE || stop.pc >= l.decoder_start)
        return ::testing::AssertionFailure()
               << "halted at " << hex8(stop.pc) << ", outside the loader's code";
    return ::testing::AssertionSuccess();
}

// ---- the kernel-entered end and the hand-off --------------------------------------------

TEST(BootMainHandOff, EntersTheKernelWithTheRegistersOfItsEntry)
{
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    Board board;
    const Registers entry = enter_boot_main(board, image);
    const std::uint32_t status = board.status();
    const std::uint32_t config = board.config();

    const Stop stop = run_boot_main(board, image);

    ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
    EXPECT_EQ(stop.pc, load_addr);
    EXPECT_GE(stop.address, std::uint32_t{MARLUNE_LINK_BASE}) << "the jump came from outside the loader";
    EXPECT_LT(stop.address, l.decoder_start) << "the jump came from outside the loader";
    EXPECT_EQ(board.console(), kernel_entered_transcript());

    const Registers now = registers(board);
    for (unsigned n : kept_registers)
        EXPECT_EQ(now[n], entry[n]) << Board::reg_name(n)
                                    << " changed between boot_main's entry and the kernel's";
    EXPECT_EQ(now[29], l.first_sp) << "sp";
    EXPECT_EQ(now[25], load_addr) << "t9";
    EXPECT_EQ(board.status(), status) << "boot_main wrote Status";
    EXPECT_EQ(board.config(), config) << "boot_main wrote Config";
}

// After a boot that reached the kernel, each BSS word holds what the header
// phase, the decoding step and the boot sequence put there, whatever it held
// at boot_main's entry; the kernel stands decoded at the load address.
TEST(BootMainHandOff, LeavesTheBssWordsAndTheDecodedKernel)
{
    struct Case {
        const char* name;
        mk::LzmaSettings lzma;
    };
    const Case cases[] = {
        {"lc1 lp2 pb2", {}},
        {"lc0 lp0 pb0", {0, 0, 0, marlune::mkimage::default_dict_size}},
        {"lc3 lp0 pb2", {3, 0, 2, marlune::mkimage::default_dict_size}},
        {"lc8 lp4 pb4 (properties byte 224)", {8, 4, 4, marlune::mkimage::default_dict_size}},
    };
    const Bytes kernel = demo_kernel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BootImage image = build_image(kernel, c.lzma);
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        const Stop stop = run_boot_main(board, image);
        ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();

        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_REMAINING),
                  l.stream_length - MARLUNE_STREAM_HEADER_SIZE);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_READ_PTR),
                  l.stream_start + MARLUNE_STREAM_HEADER_SIZE);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_READ_PTR) +
                      bss_word(board, l, MARLUNE_BSS_STREAM_REMAINING),
                  l.stream_end);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_LC), c.lzma.lc);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_LP), c.lzma.lp);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PB), c.lzma.pb);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PROBS), l.workspace_base);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_SIZE), kernel.size());
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_LOAD_ADDR), load_addr);
        EXPECT_EQ(board.read(load_addr, static_cast<std::uint32_t>(kernel.size())), kernel)
            << "the decoded kernel differs from the kernel built into the image";
    }
}

// ---- the two halts ----------------------------------------------------------------------------

TEST(BootMainHalts, RefusesPropertiesOf225AndAboveAfterTheWholeHeader)
{
    for (const std::uint8_t props : {std::uint8_t{225}, std::uint8_t{255}}) {
        SCOPED_TRACE("properties byte " + std::to_string(props));
        Bytes stream = demo_image().stream;
        stream[0] = props;
        const BootImage image = link_stream(stream, false);
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        const Stop stop = run_boot_main(board, image);

        EXPECT_TRUE(halted_in_loader(stop, l));
        EXPECT_EQ(board.console(), bad_properties_transcript());
        EXPECT_TRUE(board.trace_events().empty()) << "cache maintenance after a refused header";
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_READ_PTR),
                  l.stream_start + MARLUNE_STREAM_HEADER_SIZE)
            << "the refusal came before all 13 header bytes were read";
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_REMAINING),
                  l.stream_length - MARLUNE_STREAM_HEADER_SIZE);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_SIZE), l.kernel_size);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_LOAD_ADDR), load_addr);
        for (unsigned n : {MARLUNE_BSS_LC, MARLUNE_BSS_LP, MARLUNE_BSS_PB, MARLUNE_BSS_PROBS})
            EXPECT_EQ(bss_word(board, l, n), bss_fill) << "BSS word " << n << " written on the refusing path";
    }
}

// Streams that the loader refuses once decoding has begun.
struct DamagedStream {
    const char* name;
    Bytes stream;
};

std::vector<DamagedStream> damaged_streams()
{
    const Bytes good = demo_image().stream; // size, no end marker
    const Bytes marked = demo_xz_stream();  // all-ones size, end marker
    const auto decoded = static_cast<std::uint32_t>(demo_kernel().size());
    auto sized = [](Bytes s, std::uint32_t size) {
        set_size_field(s, size);
        return s;
    };
    Bytes last_damaged = good;
    last_damaged.back() ^= 0x01;
    return {
        {"without its last byte", Bytes(good.begin(), good.end() - 1)},
        {"cut in half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"only 4 bytes of LZMA data", Bytes(good.begin(), good.begin() + MARLUNE_STREAM_HEADER_SIZE + 4)},
        {"a match reaching before the kernel", invalid_distance_stream(4096)},
        {"its last byte damaged: the range coder unfinished at the size", last_damaged},
        {"a size 1 byte below its content", sized(good, decoded - 1)},
        {"a size of half its content", sized(good, decoded / 2)},
        {"an end marker 1 byte before the size", sized(marked, decoded + 1)},
        {"an end marker 1000 bytes before the size", sized(marked, decoded + 1000)},
        {"an end marker before a size of the whole window", sized(marked, MARLUNE_KERNEL_WINDOW)},
        {"no size and an end marker before any byte", end_marker_only_stream()},
    };
}

TEST(BootMainHalts, ReportsADamagedStreamWithoutMaintenanceOrJump)
{
    for (const DamagedStream& d : damaged_streams()) {
        SCOPED_TRACE(d.name);
        const BootImage image = link_stream(d.stream, false);
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        const Stop stop = run_boot_main(board, image);

        EXPECT_TRUE(halted_in_loader(stop, l));
        EXPECT_EQ(board.console(), data_error_transcript());
        EXPECT_TRUE(board.trace_events().empty()) << "cache maintenance after a data error";
        // The decoder ran and left the stream words as the header phase set them.
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PROBS), l.workspace_base);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_READ_PTR),
                  l.stream_start + MARLUNE_STREAM_HEADER_SIZE);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_STREAM_REMAINING),
                  l.stream_length - MARLUNE_STREAM_HEADER_SIZE);
    }
}

// A size field that records no kernel the window can hold is refused before
// decoding: no byte of the window or the workspace is written.
TEST(BootMainHalts, RefusesASizeFieldWithoutAKernelBeforeDecoding)
{
    const auto decoded = static_cast<std::uint32_t>(demo_kernel().size());
    struct Case {
        const char* name;
        std::uint64_t size_field;
    };
    const Case cases[] = {
        {"size 0", 0},
        {"one byte beyond the kernel window", MARLUNE_KERNEL_WINDOW + 1},
        {"largest 32-bit size but one", 0xFFFFFFFE},
        {"low half all ones, high half 0: 4,294,967,295", 0xFFFFFFFF},
        {"high half 1, low half the true size", 0x100000000u | decoded},
        {"high half all ones, low half the true size", 0xFFFFFFFF00000000u | decoded},
        {"all ones but the lowest bit", 0xFFFFFFFFFFFFFFFE},
        {"all ones but the high half's top bit", 0x7FFFFFFFFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = demo_image().stream;
        set_size_field(stream, c.size_field);
        const BootImage image = link_stream(stream, false);
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        forbid_all_but(board, {{l.bss_start, l.bss_end}, {l.bss_end, l.first_sp}});
        const Stop stop = run_boot_main(board, image);

        EXPECT_TRUE(halted_in_loader(stop, l));
        EXPECT_EQ(board.console(), data_error_transcript());
        EXPECT_TRUE(board.trace_events().empty());
        EXPECT_TRUE(no_forbidden_stores(board));
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PROBS), bss_fill) << "decoding began";
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_SIZE), static_cast<std::uint32_t>(c.size_field));
    }
}

// ---- the workspace and the RAM end ------------------------------------------------------------

// The builder links the RAM end it checked the image against; a damaged
// properties byte below 225 whose workspace would end beyond it (lc 8 and
// lp 4: 12.6 MB of cells, where a 32 MiB board's RAM ends 8 MiB above the
// link base) is refused before any cell is written; the loader once wrote
// past RAM there.
TEST(BootMainWorkspace, RefusesAWorkspaceEndingBeyondTheRamEnd)
{
    constexpr std::uint32_t ram = mk::default_ram_size;
    const BootImage image =
        with_properties_byte(build_image(demo_kernel(), {}, ram), properties_byte(8, 4, mk::default_pb));
    const mk::Layout& l = image.layout;
    ASSERT_GT(std::uint64_t{l.workspace_base} + 4ull * lzma_cells(8, 4),
              std::uint64_t{MARLUNE_KSEG0_BASE} + ram);
    Board board(BoardConfig{ram});
    enter_boot_main(board, image);
    forbid_all_but(board, {{l.bss_start, l.bss_end}, {l.bss_end, l.first_sp}});
    const Stop stop = run_boot_main(board, image);

    EXPECT_TRUE(halted_in_loader(stop, l)) << board.console();
    EXPECT_EQ(board.console(), data_error_transcript());
    EXPECT_TRUE(board.trace_events().empty());
    EXPECT_TRUE(no_forbidden_stores(board));
    EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_LC), 8u);
    EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_LP), 4u);
    EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PROBS), bss_fill) << "decoding began";
}

// Workspaces that end within the RAM end are used: the largest that fits a
// 32 MiB board (lc 8, lp 3) boots on it, and the workspace refused above
// passes the bound on a board, and an image, with 64 MiB.
TEST(BootMainWorkspace, UsesAWorkspaceEndingWithinTheRamEnd)
{
    struct Case {
        const char* name;
        BootImage image;
        std::uint32_t ram;
        unsigned lc, lp;
        bool boots;
    };
    const Bytes kernel = demo_kernel();
    const mk::LzmaSettings lc8_lp3{8, 3, mk::default_pb, mk::default_dict_size};
    const std::uint32_t big = 64u << 20;
    const Case cases[] = {
        {"lc 8 lp 3 on 32 MiB", build_image(kernel, lc8_lp3, mk::default_ram_size), mk::default_ram_size, 8,
         3, true},
        {"the properties byte of lc 8 lp 4 on 64 MiB",
         with_properties_byte(build_image(kernel, {}, big), properties_byte(8, 4, mk::default_pb)), big, 8, 4,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mk::Layout& l = c.image.layout;
        const std::uint32_t workspace_end = l.workspace_base + 4 * lzma_cells(c.lc, c.lp);
        ASSERT_LE(workspace_end, MARLUNE_KSEG0_BASE + c.ram);
        Board board(BoardConfig{c.ram});
        enter_boot_main(board, c.image);
        forbid_all_but(board, {{l.bss_start, l.bss_end},
                               {l.bss_end, l.first_sp},
                               {load_addr, load_addr + l.kernel_size},
                               {l.workspace_base, workspace_end}});
        const Stop stop = run_boot_main(board, c.image);

        EXPECT_NE(stop.reason, StopReason::fault) << describe(stop);
        EXPECT_EQ(stop.reason == StopReason::hand_off, c.boots) << describe(stop) << "\n" << board.console();
        EXPECT_TRUE(no_forbidden_stores(board));
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_PROBS), l.workspace_base) << "decoding did not begin";
    }
}

// ---- where the loader stores -------------------------------------------------------------------

// For good and damaged streams alike boot_main stores only into the kernel
// (the load address up to the header's kernel size, or up to the window's
// end without a size), the BSS, the stack below the first stack pointer and
// the decoder workspace of the stream's lc and lp; a refused header leaves
// out the kernel and the workspace.
TEST(BootMainStores, OnlyIntoTheKernelTheBssTheStackAndTheWorkspace)
{
    struct Case {
        std::string name;
        Bytes stream;
        bool refused_header;
        StopReason end;
    };
    const Bytes kernel = demo_kernel();
    std::vector<Case> cases = {
        {"good stream", demo_image().stream, false, StopReason::hand_off},
        {"good stream, lc0 lp0 pb0",
         build_image(kernel, {0, 0, 0, marlune::mkimage::default_dict_size}).stream, false,
         StopReason::hand_off},
        {"good stream, lc8 lp4 pb4",
         build_image(kernel, {8, 4, 4, marlune::mkimage::default_dict_size}).stream, false,
         StopReason::hand_off},
    };
    for (DamagedStream& d : damaged_streams())
        cases.push_back(
            {std::string("damaged stream ") + d.name, std::move(d.stream), false, StopReason::halt});
    Bytes bad = demo_image().stream;
    bad[0] = MARLUNE_LZMA_PROPS_LIMIT;
    cases.push_back({"properties byte 225", bad, true, StopReason::halt});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BootImage image = link_stream(c.stream, false);
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        std::vector<Span> allowed = {{l.bss_start, l.bss_end}, {l.bss_end, l.first_sp}};
        if (!c.refused_header) {
            // The all-ones size field decodes at most the kernel window.
            const std::uint32_t span = std::min<std::uint32_t>(l.kernel_size, MARLUNE_KERNEL_WINDOW);
            allowed.push_back({load_addr, load_addr + span});
            allowed.push_back({l.workspace_base, l.workspace_end});
        }
        forbid_all_but(board, allowed);
        const Stop stop = run_boot_main(board, image);
        EXPECT_EQ(stop.reason, c.end) << describe(stop) << "\n" << board.console();
        EXPECT_TRUE(no_forbidden_stores(board));
    }
}

// ---- cache maintenance over the kernel ----------------------------------------------------------

// Every line from the one holding the load address through the one holding
// the kernel's last byte, in one ascending pass, no sync after it.
TEST(BootMainCacheMaintenance, TreatsTheLinesOfTheKernelSize)
{
    struct Case {
        std::uint32_t kernel_size;
        std::uint32_t lines;
    };
    const Case cases[] = {{1, 1}, {32, 1}, {33, 2}};
    const Bytes source = demo_kernel();
    for (const Case& c : cases) {
        SCOPED_TRACE("kernel size " + std::to_string(c.kernel_size));
        const BootImage image = build_image(Bytes(source.begin(), source.begin() + c.kernel_size));
        Board board;
        enter_boot_main(board, image);
        const Stop stop = run_boot_main(board, image);
        ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
        EXPECT_EQ(board.console(), kernel_entered_transcript());
        EXPECT_TRUE(is_line_pass(board.trace_events(), load_addr, c.lines, 0));
    }
}

// xz's stream of the demo kernel ends in an end marker: with the all-ones
// size field it writes, and with the true size patched in (as encoders that
// write both make it). Either way the kernel is entered, nothing after it is
// written, and the maintenance covers exactly the bytes decoded.
TEST(BootMainCacheMaintenance, EndMarkerStreamsMaintainTheDecodedKernel)
{
    const Bytes kernel = demo_kernel();
    const auto decoded = static_cast<std::uint32_t>(kernel.size());
    const Bytes xz = demo_xz_stream();
    ASSERT_EQ(std::vector<std::uint8_t>(xz.begin() + 5, xz.begin() + 13), Bytes(8, 0xFF))
        << "xz no longer writes the all-ones size";
    Bytes sized = xz;
    set_size_field(sized, decoded);
    const struct {
        const char* name;
        const Bytes& stream;
        std::uint32_t size_word; // BSS word 6: the size field's low half
    } cases[] = {
        {"all-ones size", xz, std::uint32_t{MARLUNE_LZMA_SIZE_UNKNOWN}},
        {"end marker right at the recorded size", sized, decoded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BootImage image = link_stream(c.stream); // the builder's decoding check accepts both
        const mk::Layout& l = image.layout;
        Board board;
        enter_boot_main(board, image);
        paint(board, load_addr + decoded, load_addr + decoded + 4096, window_paint);
        const Stop stop = run_boot_main(board, image);

        ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
        EXPECT_EQ(board.console(), kernel_entered_transcript());
        EXPECT_EQ(board.read(load_addr, decoded), kernel);
        EXPECT_EQ(lowest_changed(board, load_addr + decoded, load_addr + decoded + 4096, window_paint),
                  load_addr + decoded + 4096);
        EXPECT_EQ(bss_word(board, l, MARLUNE_BSS_KERNEL_SIZE), c.size_word);
        EXPECT_TRUE(is_line_pass(board.trace_events(), load_addr, lines_over(load_addr, decoded), 0));
    }
}

// ---- header fields the loader ignores ---------------------------------------------------------

TEST(BootMainHeader, IgnoresTheDictionarySize)
{
    const Bytes kernel = demo_kernel();
    for (const std::uint32_t dictionary : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("dictionary size " + hex8(dictionary));
        Bytes stream = demo_image().stream;
        set_le32(stream, 1, dictionary);
        const BootImage image = link_stream(stream, false);
        Board board;
        enter_boot_main(board, image);
        const Stop stop = run_boot_main(board, image);

        ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop) << "\n" << board.console();
        EXPECT_EQ(board.console(), kernel_entered_transcript());
        EXPECT_EQ(bss_word(board, image.layout, MARLUNE_BSS_KERNEL_SIZE), kernel.size());
        EXPECT_EQ(board.read(load_addr, static_cast<std::uint32_t>(kernel.size())), kernel);
        EXPECT_TRUE(is_line_pass(board.trace_events(), load_addr,
                                 lines_over(load_addr, static_cast<std::uint32_t>(kernel.size())), 0));
    }
}

} // namespace
