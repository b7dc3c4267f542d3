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
using boot_test::put_le32;
using boot_test::test_data;
using transcripts::bad_properties_transcript;
using transcripts::data_error_transcript;
using transcripts::kernel_decompressed_transcript;
using transcripts::kernel_entered_transcript;
using transcripts::starting_kernel;

constexpr std::uint32_t load_addr = MARLUNE_KERNEL_LOAD_ADDR;
constexpr std::uint32_t window = 256 * 1024;

struct Boot {
    std::optional<std::uint32_t> entry; // empty when the sequence halted
    std::string sent;
    std::vector<std::uint32_t> lines;
    std::vector<std::uint8_t> kernel;
};

Boot boot(const std::vector<std::uint8_t>& stream, std::uint32_t kernel_window = window)
{
    fake_hal::reset();
    boot_words = {};
    GuardedBuffer in(stream);
    GuardedBuffer kernel(kernel_window, 0xA5);
    std::vector<std::uint32_t> workspace(boot_test::cell_count(8, 4));
    Boot b;
    try {
        b.entry =
            boot_sequence(in.data(), in.end(), kernel.data(), load_addr, kernel_window, workspace.data());
    } catch (const fake_hal::Halted&) {
        EXPECT_EQ(fake_hal::halts(), 1);
    }
    b.sent = fake_hal::sent();
    b.lines = fake_hal::cache_lines();
    b.kernel = kernel.bytes();
    return b;
}

std::vector<std::uint32_t> lines_from(std::uint32_t first, std::size_t count)
{
    std::vector<std::uint32_t> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = first + static_cast<std::uint32_t>(i) * MARLUNE_CACHE_LINE;
    return v;
}

std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> s, std::uint32_t size)
{
    put_le32(s, 5, size);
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
    EXPECT_EQ(b.lines, lines_from(load_addr, (ref.size() + 31) / 32));
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), b.kernel.begin()));

    // The maintenance lies between "done!\n" and the last message.
    const auto& ev = fake_hal::events();
    const auto first = std::find_if(
        ev.begin(), ev.end(), [](const fake_hal::Event& e) { return e.op == fake_hal::Op::cache_line; });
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
    stream[0] = 225;
    const Boot b = boot(stream);
    EXPECT_FALSE(b.entry);
    EXPECT_EQ(b.sent, bad_properties_transcript());
    EXPECT_TRUE(b.lines.empty());
    EXPECT_TRUE(std::all_of(b.kernel.begin(), b.kernel.end(), [](std::uint8_t c) { return c == 0xA5; }));
}

TEST(BootSequence, DataErrorsHaltWithoutMaintenance)
{
    const auto sdk = test_data("sdk.lzma");
    const auto xz = test_data("xz.lzma");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::uint32_t kernel_window;
    };
    const Case cases[] = {
        {"damaged stream", {sdk.begin(), sdk.end() - 1}, window},
        {"size above the window", with_size(sdk, window + 1), window},
        {"size above the window, largest", with_size(sdk, 0xFFFFFFFE), window},
        {"no size, end marker past the window", xz, 100'000},
        {"empty stream", {}, window},
        {"stream of 5 bytes", {sdk.begin(), sdk.begin() + 5}, window},
        {"stream of 12 bytes", {sdk.begin(), sdk.begin() + 12}, window},
    };
    for (const Case& c : cases) {
        const Boot b = boot(c.stream, c.kernel_window);
        EXPECT_FALSE(b.entry) << c.what;
        EXPECT_EQ(b.sent, data_error_transcript()) << c.what;
        EXPECT_TRUE(b.lines.empty()) << c.what;
    }
}

TEST(BootSequence, MaintenanceCoversTheHeadersSizeOrTheBytesDecoded)
{
    const auto xz = test_data("xz.lzma");
    lzma_test::SymbolEncoder e(1, 2, 2);
    e.literals("short kernel");
    e.end_marker();
    const auto raw = e.finish();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::size_t lines;
    };
    const Case cases[] = {
        {"no size: the bytes decoded", xz, (200'000 + 31) / 32},
        {"no size, 12 bytes decoded", lzma_test::alone_stream(e.properties(), 0, ~0ull, raw), 1},
        {"end marker before the size", lzma_test::alone_stream(e.properties(), 0, 100, raw), 4},
        {"size 0", lzma_test::alone_stream(e.properties(), 0, 0, raw), 0},
        {"size 33", lzma_test::alone_stream(e.properties(), 0, 33, raw), 2},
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
    EXPECT_EQ(fake_hal::cache_lines().back(), 0x80F857A0u);
    fake_hal::reset();
    kernel_cache_flush(load_addr, MARLUNE_KERNEL_WINDOW);
    EXPECT_EQ(fake_hal::cache_lines().back(), 0x817FFFE0u) << "the window's last line";
}

} // namespace
