// Start-up on the board, from the image's first instruction at its run
// address to the entry of boot_main: the relocation path, the in-place path
// and the KSEG1 path, the processor set-up, the registers it must leave
// alone, every store it makes, its cache operations, the alignment gap and
// the stack's high-water mark over a whole boot.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fixture.h"
#include "transcripts.h"

namespace {

using namespace boot_fixture;
using namespace transcripts;
using marlune::board::ForbiddenStore;
using marlune::board::HandOff;
using marlune::board::RunOptions;
using marlune::board::Stop;
using marlune::board::StopReason;
namespace mk = marlune::mkimage;

constexpr std::uint32_t load_addr = MARLUNE_KERNEL_LOAD_ADDR;
constexpr std::uint32_t link_base = MARLUNE_LINK_BASE;
constexpr std::uint64_t startup_budget = 10'000'000;
constexpr std::uint32_t marker_word = 0x600DF00D;

// The general registers that start-up may change: at, t0 to t3, sp, ra.
bool startup_may_change(unsigned n) { return n == 1 || (n >= 8 && n <= 11) || n == 29 || n == 31; }

const BootImage& demo_image()
{
    static const BootImage image = build_image(demo_kernel());
    return image;
}

// Distinct bytes for the memory right after the image at the run address.
Bytes after_image_bytes(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(0xC1 + 7 * i);
    return b;
}

struct Path {
    const char* name;
    std::uint32_t run;  // where the image's first byte lies and start-up runs
    bool firmware_load; // loaded from the boot image file, else placed raw
    bool relocates;
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

const Path start_paths[] = {
    {"FirmwareLoadAtTheKernelLoadAddress", load_addr, true, true},
    {"RawAtAnotherAddressBelowTheLinkBase", 0x80400000, false, true},
    {"KernelLoadAddressThroughKseg1", MARLUNE_KSEG1_BASE + (load_addr - MARLUNE_KSEG0_BASE), false, true},
    {"InPlaceAtTheLinkBase", link_base, false, false},
    {"LinkBaseThroughKseg1", MARLUNE_KSEG1_BASE + (link_base - MARLUNE_KSEG0_BASE), false, true},
};

// One start-up run on a fresh board, stopped at boot_main's entry, with
// every store recorded and the cache operations of start-up traced at its
// run address and at the link base.
struct StartupRun {
    Board board;
    Registers entry{};
    Bytes after_image;
    Stop stop;

    StartupRun(const BootImage& image, const Path& path, std::uint32_t status = 0x20400004)
    {
        const mk::Layout& l = image.layout;
        if (path.firmware_load) {
            EXPECT_EQ(board.load_elf(image.file), path.run);
        } else {
            board.load_raw(path.run, image.raw_image);
        }
        // What follows the image where it runs; on the link-base paths this is the gap itself.
        after_image = after_image_bytes(l.copy_length - l.image_size + 32);
        board.write(path.run + l.image_size, after_image);
        after_image.resize(l.copy_length - l.image_size);
        paint(board, l.bss_start, l.bss_end, 0xFFFFFFFF);
        board.write_word(l.bss_end, marker_word);
        paint(board, l.stack_top - MARLUNE_ARG_SAVE_AREA, l.stack_top, marker_word);

        entry = set_distinct_registers(board, 0x17);
        board.set_status(status);
        forbid_all_but(board, {}); // records every store
        const std::uint32_t code = l.decoder_start - link_base;
        board.trace(path.run, path.run + code);
        if (path.run != link_base)
            board.trace(link_base, link_base + code);

        RunOptions options;
        options.budget = startup_budget;
        options.hand_off = HandOff::at(l.boot_main);
        stop = board.run_from(path.run, options);
    }
};

class StartupPath : public ::testing::TestWithParam<Path> {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, StartupPath, ::testing::ValuesIn(start_paths),
                         [](const ::testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });
// clang-format on

TEST_P(StartupPath, EntersBootMainWithSpRaAndTheOtherRegistersAsFound)
{
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    StartupRun r(image, GetParam());
    ASSERT_EQ(r.stop.reason, StopReason::hand_off) << describe(r.stop);
    EXPECT_EQ(r.stop.pc, l.boot_main);
    EXPECT_GE(r.stop.address, GetParam().run)
        << "boot_main was entered from outside start-up at its run address";
    EXPECT_LT(r.stop.address, GetParam().run + (l.decoder_start - link_base));

    const Registers now = registers(r.board);
    EXPECT_EQ(now[29], l.first_sp) << "sp";
    EXPECT_EQ(now[31], GetParam().run + (probe_address(image) - link_base)) << "ra: the probe's run address";
    for (unsigned n = 1; n < 32; ++n) {
        if (!startup_may_change(n)) {
            EXPECT_EQ(now[n], r.entry[n]) << Board::reg_name(n) << " changed by start-up";
        }
    }
}

// Memory at boot_main's entry: the image at the link base, the bytes that
// followed it at the run address in the alignment gap, a zero BSS, and the
// word after the BSS and the argument save area as they were.
TEST_P(StartupPath, LeavesTheImageTheGapAndAZeroBss)
{
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    StartupRun r(image, GetParam());
    ASSERT_EQ(r.stop.reason, StopReason::hand_off) << describe(r.stop);

    EXPECT_EQ(r.board.read(link_base, l.image_size), image.raw_image);
    EXPECT_EQ(r.board.read(l.stream_end, l.bss_start - l.stream_end), r.after_image);
    EXPECT_EQ(r.board.read(l.bss_start, MARLUNE_BSS_SIZE), Bytes(MARLUNE_BSS_SIZE, 0));
    EXPECT_EQ(r.board.read_word(l.bss_end), marker_word) << "the word after the BSS was written";
    EXPECT_EQ(lowest_changed(r.board, l.stack_top - MARLUNE_ARG_SAVE_AREA, l.stack_top, marker_word),
              l.stack_top)
        << "the argument save area was written";
}

// Every store start-up makes, in order: on the relocation paths the copy's
// words, ascending from the link base to the BSS start, then the eight BSS
// words; in place only the BSS words. All are made at the run address.
TEST_P(StartupPath, StoresTheCopyWordsThenTheBssWordsAndNothingElse)
{
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    StartupRun r(image, GetParam());
    ASSERT_EQ(r.stop.reason, StopReason::hand_off) << describe(r.stop);

    std::vector<std::uint32_t> expected;
    if (GetParam().relocates)
        for (std::uint32_t a = link_base; a < l.bss_start; a += 4)
            expected.push_back(a);
    for (std::uint32_t a = l.bss_start; a < l.bss_end; a += 4)
        expected.push_back(a);

    const std::vector<ForbiddenStore>& stores = r.board.forbidden_stores();
    ASSERT_EQ(r.board.forbidden_store_count(), stores.size()) << "more stores than the board records";
    std::vector<std::uint32_t> addresses;
    for (const ForbiddenStore& s : stores) {
        addresses.push_back(s.address);
        EXPECT_EQ(s.size, 4u) << "store at " << hex8(s.address);
        EXPECT_GE(s.pc, GetParam().run)
            << "store at " << hex8(s.address) << " not made by start-up at its run address";
        EXPECT_LT(s.pc, GetParam().run + (l.decoder_start - link_base));
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(addresses, expected);
}

// On the relocation paths: both operations on every line of the copy, data
// cache first, in one ascending pass up to the BSS start, then one sync. In
// place: no cache operation and no sync.
TEST_P(StartupPath, MaintainsTheCachesOverTheCopyOnlyWhenItCopies)
{
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    StartupRun r(image, GetParam());
    ASSERT_EQ(r.stop.reason, StopReason::hand_off) << describe(r.stop);

    const auto& events = r.board.trace_events();
    if (!GetParam().relocates) {
        EXPECT_TRUE(events.empty()) << events.size() << " cache or sync events in place";
        return;
    }
    EXPECT_TRUE(is_line_pass(events, link_base, l.copy_length / MARLUNE_CACHE_LINE, 1));
    for (const auto& e : events)
        EXPECT_LT(e.pc - GetParam().run, l.decoder_start - link_base)
            << "cache or sync outside start-up at its run address";
}

// ---- processor set-up ----------------------------------------------------------------------------

// Status: CU0 set, KSU, ERL, EXL and IE cleared, every other bit kept.
// Config: K0 = 3, every other bit kept (the board's CPU model takes only K0).
// The first watch pair and Cause cleared.
TEST(StartupProcessor, SetsStatusConfigWatchAndCause)
{
    struct Case {
        std::uint32_t status_in, status_out;
        std::uint32_t k0_in;
    };
    const Case cases[] = {
        {0x0040FF05, 0x1040FF00, 2},
        {0x1040001F, 0x10400000, 7},
        {0xE0000000, 0xF0000000, 0},
        {0x20400004, 0x30400000, 3},
    };
    const BootImage& image = demo_image();
    const mk::Layout& l = image.layout;
    for (const Case& c : cases) {
        SCOPED_TRACE("Status " + hex8(c.status_in) + ", K0 " + std::to_string(c.k0_in));
        Board board;
        board.load_elf(image.file);
        board.set_status(c.status_in);
        ASSERT_EQ(board.status(), c.status_in) << "the board does not take this Status";
        board.set_config((board.config() & ~7u) | c.k0_in);
        const std::uint32_t config_in = board.config();
        board.set_cp0(18, 0, 0x12345670); // WatchLo, no watch enabled
        board.set_cp0(19, 0, 0x40FF0000); // WatchHi
        board.set_cp0(13, 0, 0x00000300); // Cause: the software interrupt requests
        RunOptions options;
        options.budget = startup_budget;
        options.hand_off = HandOff::at(l.boot_main);
        const Stop stop = board.run(options);
        ASSERT_EQ(stop.reason, StopReason::hand_off) << describe(stop);

        EXPECT_EQ(board.status(), c.status_out);
        EXPECT_EQ(board.config(), (config_in & ~7u) | 3);
        EXPECT_EQ(board.cp0(18, 0), 0u) << "WatchLo";
        EXPECT_EQ(board.cp0(19, 0), 0u) << "WatchHi";
        EXPECT_EQ(board.cp0(13, 0), 0u) << "Cause";
    }
}

// ---- the alignment gap ----------------------------------------------------------------------------

// An image that ends g bytes below a multiple of 32: the copy runs on g bytes
// past it, taking the bytes that follow the image where the firmware put it.
TEST(StartupAlignmentGap, TakesTheBytesAfterTheImageAtTheRunAddress)
{
    const Bytes good = demo_image().stream;
    const std::uint32_t end = demo_image().layout.stream_end;
    for (const std::uint32_t gap : {0u, 1u, 10u, 31u}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        // Bytes after the LZMA data are never read; they move the image end.
        Bytes stream = good;
        const std::uint32_t want_end_mod = (MARLUNE_BSS_ALIGN - gap) % MARLUNE_BSS_ALIGN;
        stream.resize(stream.size() +
                          (want_end_mod - end % MARLUNE_BSS_ALIGN + MARLUNE_BSS_ALIGN) % MARLUNE_BSS_ALIGN,
                      0xEE);
        const BootImage image = link_stream(stream);
        const mk::Layout& l = image.layout;
        ASSERT_EQ(l.bss_start - l.stream_end, gap);
        ASSERT_EQ(l.copy_length, l.image_size + gap);

        StartupRun r(image, start_paths[0]);
        ASSERT_EQ(r.stop.reason, StopReason::hand_off) << describe(r.stop);
        EXPECT_EQ(r.board.read(link_base, l.image_size), image.raw_image);
        EXPECT_EQ(r.board.read(l.stream_end, gap), Bytes(r.after_image.begin(), r.after_image.begin() + gap));
        EXPECT_EQ(r.board.read(l.bss_start, MARLUNE_BSS_SIZE), Bytes(MARLUNE_BSS_SIZE, 0));
        EXPECT_EQ(r.board.forbidden_store_count(), l.copy_length / 4 + MARLUNE_BSS_WORDS);
        EXPECT_TRUE(is_line_pass(r.board.trace_events(), link_base, l.copy_length / MARLUNE_CACHE_LINE, 1));
    }
}

// ---- the stack over a whole boot ------------------------------------------------------------------

// The boot from the firmware's jump to each of its three ends, with the stack
// painted beforehand: the deepest use stays far inside the stack (within an
// eighth of it), and the argument save area above the first stack pointer
// is never written.
TEST(StartupStack, HighWaterMarkStaysFarInsideTheStack)
{
    constexpr std::uint32_t stack_paint = 0xA5A5A5A5;
    constexpr std::uint32_t depth_limit = MARLUNE_STACK_SIZE / 8;
    struct Case {
        const char* name;
        Bytes stream;
        bool check_header;
        StopReason end;
    };
    Bytes bad = demo_image().stream;
    bad[0] = MARLUNE_LZMA_PROPS_LIMIT;
    const Bytes& good = demo_image().stream;
    const Case cases[] = {
        {"kernel entered", good, true, StopReason::hand_off},
        {"data error", Bytes(good.begin(), good.end() - 1), false, StopReason::halt},
        {"bad properties", bad, false, StopReason::halt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BootImage image = link_stream(c.stream, c.check_header);
        const mk::Layout& l = image.layout;
        Board board;
        board.load_elf(image.file);
        paint(board, l.bss_end, l.stack_top, stack_paint);
        RunOptions options;
        options.budget = 100'000'000;
        const Stop stop = board.run(options);
        ASSERT_EQ(stop.reason, c.end) << describe(stop) << "\n" << board.console();

        const std::uint32_t depth = l.stack_top - lowest_changed(board, l.bss_end, l.stack_top, stack_paint);
        EXPECT_LT(depth, depth_limit) << "bytes of stack used below the stack top";
        EXPECT_GT(depth, std::uint32_t{MARLUNE_ARG_SAVE_AREA}) << "the paint did not show the stack's use";
        EXPECT_EQ(lowest_changed(board, l.first_sp, l.stack_top, stack_paint), l.stack_top)
            << "the argument save area above the first stack pointer was written";
    }
}

} // namespace
