/*
 * Implements the helpers the boot tests share: buffers that end at a guard page, test streams, and
 * decode, which takes a stream through header parsing and kernel decompression. In decode the
 * stream is read from a guarded copy, stream_read_header leaves its results in the global
 * boot_words, and the workspace is sized from those before kernel_decompress runs. The outcome is
 * then copied into a DecodeRun, as the guarded buffers are unmapped on return.
 */
#include "boot_test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot/decompress.h"
#include "boot/stream.h"
#include "marlune/constants.h"
#include "scratch_dir.h"
#include "tools/support/host_support.h"

namespace boot_test {

GuardedBuffer::GuardedBuffer(std::size_t size, std::uint8_t fill) : size_(size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, size 5000 gives 8192, and size 0 gives 0,
    // which leaves the guard page alone.
    const std::size_t usable = (size + page - 1) / page * page;
    map_size_ = usable + page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED)
        throw std::runtime_error("GuardedBuffer: mmap failed");
    auto* base = static_cast<std::uint8_t*>(map_);
    if (mprotect(base + usable, page, PROT_NONE) != 0)
        throw std::runtime_error("GuardedBuffer: mprotect failed");
    // The data is pushed against the guard page, so its start is aligned just as far as size
    // allows; decode counts on this with a size that is a multiple of 4 for its 32-bit cells.
    data_ = base + usable - size;
    std::fill(data_, data_ + size_, fill);
}

GuardedBuffer::GuardedBuffer(const std::vector<std::uint8_t>& contents) : GuardedBuffer(contents.size())
{
    std::copy(contents.begin(), contents.end(), data_);
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_size_); }

std::vector<std::uint8_t> test_data(const char* name)
{
    return marlune::host::read_file(std::string(BOOT_TEST_DATA_DIR) + "/" + name);
}

std::vector<std::uint8_t> xz_decode(const std::vector<std::uint8_t>& stream)
{
    const ScratchDir dir;
    const std::string path = dir / "stream.lzma";
    write_bytes(path, stream);
    std::vector<std::uint8_t> out;
    const std::string cmd = std::string("'") + BOOT_TEST_XZ + "' --format=lzma -d -c '" + path + "'";
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        std::uint8_t buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.insert(out.end(), buf, buf + n);
        // pclose waits for xz and returns its exit status. A failed run drops the partial output,
        // so an empty result stands for failure as well as for empty content.
        if (pclose(p) != 0)
            out.clear();
    }
    return out;
}

std::uint32_t cell_count(std::uint32_t lc, std::uint32_t lp)
{
    // The literal part doubles with each bit of lc + lp: lc 1 and lp 2 take 8 times
    // MARLUNE_LZMA_LITERAL_CELLS.
    return MARLUNE_LZMA_BASE_CELLS + (MARLUNE_LZMA_LITERAL_CELLS << (lc + lp));
}

void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

bool DecodeRun::output_untouched_from(std::size_t n) const
{
    return n <= output.size() && std::all_of(output.begin() + static_cast<std::ptrdiff_t>(n), output.end(),
                                             [](std::uint8_t b) { return b == output_fill; });
}

bool DecodeRun::refused_before_decoding() const
{
    return !probs_at_workspace && output_untouched_from(0) &&
           std::all_of(cells.begin(), cells.end(), [](std::uint32_t c) { return c == cell_fill; });
}

DecodeRun decode(const std::vector<std::uint8_t>& stream, std::uint32_t window, std::uint32_t workspace_short)
{
    DecodeRun run;
    GuardedBuffer in(stream);
    const StreamHeader header = stream_read_header(in.data(), in.end());
    if (!header.complete) {
        ADD_FAILURE() << "stream shorter than its header";
        return run;
    }
    run.size_high = header.size_high;
    const std::uint32_t cells = cell_count(boot_words.lc, boot_words.lp);
    GuardedBuffer workspace(4 * cells);
    auto* probs = reinterpret_cast<std::uint32_t*>(workspace.data());
    std::fill(probs, probs + cells, DecodeRun::cell_fill);
    GuardedBuffer out(window, DecodeRun::output_fill);

    boot_words.probs = nullptr; // may hold the workspace base of an earlier run
    const std::uint8_t* read_ptr = boot_words.stream_read_ptr;
    const std::uint32_t remaining = boot_words.stream_remaining;
    // Only the room passed in shrinks; the buffer keeps all its cells, so they can be checked
    // after a refusal.
    run.ok = kernel_decompress(header.size_high, out.data(), window, probs, 4 * cells - workspace_short,
                               &run.kernel_length);

    EXPECT_EQ(boot_words.stream_read_ptr, read_ptr) << "the decoding step writes no stream word";
    EXPECT_EQ(boot_words.stream_remaining, remaining) << "the decoding step writes no stream word";
    run.probs_at_workspace = boot_words.probs == probs;
    run.output = out.bytes();
    run.cells.assign(probs, probs + cells);
    return run;
}

void put_size_field(std::vector<std::uint8_t>& stream, std::uint64_t size)
{
    // Lowest byte first: 200,000 is 0x30D40, so bytes 5 to 7 become 40 0D 03 and the rest 0.
    for (int i = 0; i < 8; ++i)
        stream.at(5 + i) = static_cast<std::uint8_t>(size >> (8 * i));
}

} // namespace boot_test
