// The boot sequence on host memory: the messages of each end, the cache
// maintenance over the kernel and the entry address that boot_main jumps to.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "boot/boot_sequence.h"
#include "boot/boot_words.h"
#include "boot/decompress.h"
#include "boot_test_support.h"
#include "fake_hal.h"
#include "lzma_test_encoder.h"
#include "marlune/constants.h"
#include "transcripts.h"

namespace {

using boot_test::GuardedBuffer;
using boot_test::test_data;
using transcripts::bad_properties_transcript;
using transcripts::data_error_transcript;
using transcripts::kernel_decompressed_transcript;
using transcripts::kernel_entered_transcript;
using transcripts::starting_kernel;

constexpr std::uint32_t load_addr = MARLUNE_KERNEL_LOAD_ADDR;
// 256 KiB, or 262,144 bytes: room for the 200,000-byte test kernels, and small enough to copy and
// compare for each case.
constexpr std::uint32_t window = 256 * 1024;

constexpr std::uint8_t kernel_fill = 0xA5;
constexpr std::uint32_t cell_fill = 0xDEADBEEF;

// Snapshot of one run, copied out of the fake HAL and the buffers so that it outlives the next
// reset.
struct Boot {
    std::optional<std::uint32_t> entry; // empty when the sequence halted
    std::string sent;
    std::vector<std::uint32_t> lines;
    std::vector<std::uint8_t> kernel;
    std::vector<std::uint32_t> workspace;

    // Neither a kernel byte nor a cell was written.
    bool untouched() const
    {
        return std::all_of(kernel.begin(), kernel.end(), [](std::uint8_t c) { return c == kernel_fill; }) &&
               std::all_of(workspace.begin(), workspace.end(),
                           [](std::uint32_t c) { return c == cell_fill; });
    }
};

// The workspace holds the largest cells there are; the boot sequence is told
// it has workspace_room bytes of them (all of it by default).
Boot boot(const std::vector<std::uint8_t>& stream, std::uint32_t kernel_window = window,
          std::optional<std::uint32_t> workspace_room = std::nullopt)
{
    // The fake HAL and boot_words are global: without both resets, the output, cache lines and
    // stream state of an earlier run would leak into this one.
    fake_hal::reset();
    boot_words = {};
    GuardedBuffer in(stream);
    GuardedBuffer kernel(kernel_window, kernel_fill);
    // Sized for lc 8 and lp 4 and not guarded, so a write just beyond the room stays inside the
    // vector and shows up as a changed cell.
    std::vector<std::uint32_t> workspace(boot_test::cell_count(8, 4), cell_fill);
    const auto room = workspace_room.value_or(static_cast<std::uint32_t>(4 * workspace.size()));
    Boot b;
    try {
        // A halt in the fake HAL throws Halted, which leaves entry empty; what was sent and
        // maintained up to then is still collected below.
        b.entry = boot_sequence(in.data(), in.end(), kernel.data(), load_addr, kernel_window,
                                workspace.data(), room);
    } catch (const fake_hal::Halted&) {
        EXPECT_EQ(fake_hal::halts(), 1);
    }
    b.sent = fake_hal::sent();
    b.lines = fake_hal::cache_lines();
    b.kernel = kernel.bytes();
    b.workspace = std::move(workspace);
    return b;
}

// Addresses of count cache lines in ascending order: for 2 lines, first and first + 32.
std::vector<std::uint32_t> lines_from(std::uint32_t first, std::size_t count)
{
    std::vector<std::uint32_t> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = first + static_cast<std::uint32_t>(i) * MARLUNE_CACHE_LINE;
    return v;
}

std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> s, std::uint64_t size)
{
    boot_test::put_size_field(s, size);
    return s;
}

TEST(BootSequence, KernelEnteredAfterMaintenanceOverTheKernel)
{
    const auto stream = test_data("sdk.lzma");
    const auto ref = test_data("sdk.ref");
    const Boot b = boot(stream);
    ASSERT_EQ(b.entry, load_addr);
    EXPECT_EQ(b.sent, kernel_entered_transcript());
    EXPECT_EQ(boot_words.kernel_load_addr, load_addr);
    // Rounded up to whole lines: 200,000 bytes make exactly 6,250.
    EXPECT_EQ(b.lines, lines_from(load_addr, (ref.size() + 31) / 32));
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), b.kernel.begin()));

    // The maintenance lies between "done!\n" and the last message.
    const auto& ev = fake_hal::events();
    const auto first = std::find_if(
        ev.begin(), ev.end(), [](const fake_hal::Event& e) { return e.op == fake_hal::Op::cache_line; });
    // base() of a reverse iterator points one past the element found, so last is the event after
    // the final cache line, and an output event strictly between first and last lies within the
    // maintenance.
    const auto last = std::find_if(ev.rbegin(), ev.rend(), [](const fake_hal::Event& e) {
                          return e.op == fake_hal::Op::cache_line;
                      }).base();
    std::string before, after;
    for (auto it = ev.begin(); it != ev.end(); ++it) {
        if (it->op != fake_hal::Op::write_thr)
            continue;
        ASSERT_FALSE(it > first && it < last) << "output during the maintenance";
        (it < first ? before : after).push_back(static_cast<char>(it->value));
    }
    EXPECT_EQ(before, kernel_decompressed_transcript());
    EXPECT_EQ(after, starting_kernel(load_addr));
}

TEST(BootSequence, BadPropertiesHaltBeforeDecompressing)
{
    auto stream = test_data("sdk.lzma");
    // A valid properties byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225
    // is the lowest bad value.
    stream[0] = 225;
    const Boot b = boot(stream);
    EXPECT_FALSE(b.entry);
    EXPECT_EQ(b.sent, bad_properties_transcript());
    EXPECT_TRUE(b.lines.empty());
    EXPECT_TRUE(b.untouched());
}

// Every refusal of the decoding step halts with the data-error transcript,
// without maintenance or entry; those known before decoding (the header's
// length, its size field, the workspace's room) write no kernel byte and no
// cell.
TEST(BootSequence, DataErrorsHaltWithoutMaintenance)
{
    const auto sdk = test_data("sdk.lzma");
    const auto xz = test_data("xz.lzma");
    constexpr std::uint64_t no_size = ~std::uint64_t{0};
    // Encodes an end marker with no literal before it, so the decoded kernel is empty.
    lzma_test::SymbolEncoder marker_only(1, 2, 2);
    marker_only.end_marker();
    std::vector<std::uint8_t> damaged_end = sdk;
    damaged_end.back() ^= 0x01;
    // before_decoding says at which point the refusal has to come: with no kernel byte and no cell
    // written, or after decoding has begun.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        bool before_decoding;
        std::uint32_t kernel_window = window;
        std::optional<std::uint32_t> workspace_room = std::nullopt;
    };
    // Sizes with a high half set use a low half of 200,000, which would fit alone, so a check of
    // the low half by itself would let them through. 0xFFFFFFFF with a high half of 0 is a plain
    // size of 4 GiB less one byte, not the all-ones mark for no size. A room of one byte less than
    // the cells must not be rounded up, and 12 bytes are one short of the 13-byte header.
    const Case cases[] = {
        {"damaged stream", {sdk.begin(), sdk.end() - 1}, false},
        {"range coder not finished at the size", damaged_end, false},
        {"size below the content", with_size(sdk, 100'000), false},
        {"end marker before the size", with_size(xz, 200'001), false},
        {"no size, end marker past the window", xz, false, 100'000},
        {"no size, end marker before any byte",
         lzma_test::alone_stream(marker_only.properties(), 0, no_size, marker_only.finish()), false},
        {"size 0", with_size(sdk, 0), true},
        {"size above the window", with_size(sdk, window + 1), true},
        {"size above the window, largest", with_size(sdk, 0xFFFFFFFE), true},
        {"low half all ones, high half 0", with_size(sdk, 0xFFFFFFFF), true},
        {"high half set", with_size(sdk, 0x100000000 + 200'000), true},
        {"high half all ones", with_size(sdk, 0xFFFFFFFF00000000 + 200'000), true},
        {"workspace one cell short", sdk, true, window, 4 * boot_test::cell_count(1, 2) - 4},
        {"workspace one byte short", sdk, true, window, 4 * boot_test::cell_count(1, 2) - 1},
        {"empty stream", {}, true},
        {"stream of 5 bytes", {sdk.begin(), sdk.begin() + 5}, true},
        {"stream of 12 bytes", {sdk.begin(), sdk.begin() + 12}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Boot b = boot(c.stream, c.kernel_window, c.workspace_room);
        EXPECT_FALSE(b.entry);
        EXPECT_EQ(b.sent, data_error_transcript());
        EXPECT_TRUE(b.lines.empty());
        // Both outcomes are checked. The stream with just an end marker yields no kernel byte, so
        // there it is the written cells that show decoding began.
        if (c.before_decoding)
            EXPECT_TRUE(b.untouched()) << "written before the refusal";
        else
            EXPECT_FALSE(b.untouched()) << "refused before decoding";
    }
}

TEST(BootSequence, WorkspaceOfExactlyItsCellsIsEnough)
{
    const auto stream = test_data("sdk.lzma");
    const Boot b = boot(stream, window, 4 * boot_test::cell_count(1, 2));
    EXPECT_EQ(b.entry, load_addr);
    EXPECT_EQ(b.sent, kernel_entered_transcript());
    // The vector is larger than the room given, so the cell right behind the room exists and must
    // still hold its fill.
    EXPECT_EQ(b.workspace[boot_test::cell_count(1, 2)], cell_fill) << "a cell beyond the room was written";
}

// The maintenance covers the kernel: the recorded size, which the stream
// fills exactly, or the bytes decoded up to the end marker.
TEST(BootSequence, MaintenanceCoversTheKernel)
{
    const auto xz = test_data("xz.lzma");
    const auto sdk = test_data("sdk.lzma");
    lzma_test::SymbolEncoder e(1, 2, 2);
    e.literals("short kernel");
    // The copy is taken before the end marker, so longer goes on from the 12 literals and gets 30
    // more: 42 bytes, which need (42 + 31) / 32 = 2 lines.
    lzma_test::SymbolEncoder longer = e;
    e.end_marker();
    const auto raw = e.finish();
    for (int i = 0; i < 30; ++i)
        longer.literal(static_cast<std::uint8_t>('a' + i));
    ASSERT_EQ(longer.decoded().size(), 42u);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::size_t lines;
    };
    const Case cases[] = {
        {"no size: the bytes decoded", xz, (200'000 + 31) / 32},
        {"no size, 12 bytes decoded", lzma_test::alone_stream(e.properties(), 0, ~0ull, raw), 1},
        {"size 12 with the end marker right there", lzma_test::alone_stream(e.properties(), 0, 12, raw), 1},
        {"size 200,000, no end marker", sdk, (200'000 + 31) / 32},
        {"size 42, no end marker", lzma_test::alone_stream(longer.properties(), 0, 42, longer.finish()), 2},
    };
    for (const Case& c : cases) {
        const Boot b = boot(c.stream);
        EXPECT_EQ(b.entry, load_addr) << c.what;
        EXPECT_EQ(b.sent, kernel_entered_transcript()) << c.what;
        EXPECT_EQ(b.lines, lines_from(load_addr, c.lines)) << c.what;
    }
}

TEST(KernelCacheFlush, TreatsEveryLineHoldingAKernelByteOnce)
{
    struct Case {
        std::uint32_t start, length, first;
        std::size_t lines;
    };
    // A start 16 bytes into a line with length 32 touches two lines, and the first is rounded down
    // to load_addr. 15,882,173 bytes are 3 short of 496,318 full lines. In the last case start +
    // length wraps to 0 in 32 bits, so an end address compared with less-than would leave the line
    // out.
    const Case cases[] = {
        {load_addr, 0, 0, 0},
        {load_addr, 1, load_addr, 1},
        {load_addr, 32, load_addr, 1},
        {load_addr, 33, load_addr, 2},
        {load_addr + 16, 32, load_addr, 2},
        {load_addr, 15'882'173, load_addr, 496'318},
        {load_addr, MARLUNE_KERNEL_WINDOW, load_addr, MARLUNE_KERNEL_WINDOW / 32},
        {0xFFFFFFE0, 32, 0xFFFFFFE0, 1},
    };
    for (const Case& c : cases) {
        fake_hal::reset();
        kernel_cache_flush(c.start, c.length);
        const auto lines = fake_hal::cache_lines();
        EXPECT_EQ(lines, lines_from(c.first, c.lines)) << c.start << " + " << c.length;
    }
    fake_hal::reset();
    kernel_cache_flush(load_addr, 15'882'173);
    // The last line starts 496,317 * 32 = 15,882,144 bytes after load_addr.
    EXPECT_EQ(fake_hal::cache_lines().back(), 0x80F857A0u);
    fake_hal::reset();
    kernel_cache_flush(load_addr, MARLUNE_KERNEL_WINDOW);
    EXPECT_EQ(fake_hal::cache_lines().back(), 0x817FFFE0u) << "the window's last line";
}

} // namespace
