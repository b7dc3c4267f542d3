// Fixtures shared by the boot path's host tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace boot_test {

// Memory whose last byte sits right before an inaccessible page, so that
// any access one byte past the end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t size, std::uint8_t fill = 0);
    explicit GuardedBuffer(const std::vector<std::uint8_t>& contents);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::uint8_t* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }
    std::vector<std::uint8_t> bytes() const { return {data_, data_ + size_}; }

private:
    void* map_;
    std::size_t map_size_;
    std::uint8_t* data_;
    std::size_t size_;
};

// The real streams that the build made (sdk.lzma, xz.lzma) and xz's decoding
// of them (sdk.ref, xz.ref).
std::vector<std::uint8_t> test_data(const char* name);

// Decodes an LZMA-alone stream with xz, the reference decoder.
std::vector<std::uint8_t> xz_decode(const std::vector<std::uint8_t>& stream);

// Probability cells of the decoder for lc and lp.
std::uint32_t cell_count(std::uint32_t lc, std::uint32_t lp);

void put_le32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

// The header phase and the decoding step over one stream, with the kernel
// window as the output buffer (every byte preset to output_fill) and the
// decoder workspace exactly as long as its cells (every word preset to
// cell_fill), both against guard pages; the stream too ends at a guard page.
// The decoding step is told that the workspace has workspace_short bytes
// less room than the cells need.
struct DecodeRun {
    static constexpr std::uint8_t output_fill = 0xA5;
    static constexpr std::uint32_t cell_fill = 0xDEADBEEF;

    bool ok = false;
    std::uint32_t kernel_length = 0;
    std::uint32_t size_high = 0;     // what the header phase returned
    bool probs_at_workspace = false; // the cells pointer word holds the workspace base
    std::vector<std::uint8_t> output;
    std::vector<std::uint32_t> cells;

    // No output byte from n on is written.
    bool output_untouched_from(std::size_t n) const;
    // No cell is written and the cells pointer word is not set: the decoding
    // step refused before decoding.
    bool refused_before_decoding() const;
};
DecodeRun decode(const std::vector<std::uint8_t>& stream, std::uint32_t window,
                 std::uint32_t workspace_short = 0);

// Sets the 64-bit little-endian size field (header bytes 5 to 12).
void put_size_field(std::vector<std::uint8_t>& stream, std::uint64_t size);

} // namespace boot_test
