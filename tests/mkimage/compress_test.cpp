// The kernel stream: header fields, no end marker, and a faithful decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support.h"
#include "tools/mkimage/internal.h"

extern "C" {
#include "LzmaDec.h"
}

namespace mk = marlune::mkimage;
using namespace mkimage_test;

namespace {

// LzmaDecode takes its memory through an ISzAlloc. The unnamed first argument is the allocator
// object itself, ignored because malloc and free need no state from it.
void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }
ISzAlloc allocator = {sdk_alloc, sdk_free};

// A kernel-like mix: a compressible run of text, zeros and noise.
Bytes sample_kernel(std::size_t noise)
{
    // 200 copies of the 35-byte text make 7000 bytes and the zeros add 5000, so the result is
    // 12000 bytes plus `noise`.
    Bytes k;
    const std::string text = "Linux version 5.4 (builder) #1 Tue ";
    for (int i = 0; i < 200; ++i)
        k.insert(k.end(), text.begin(), text.end());
    k.resize(k.size() + 5000, 0);
    Bytes r = random_bytes(noise, 7);
    k.insert(k.end(), r.begin(), r.end());
    return k;
}

// Reads the 64-bit size field, bytes 5 to 12, little-endian: it starts at the top byte and shifts
// each lower one in, so 98 3A 00... gives 0x3A98 = 15000. The stream must hold at least 13 bytes,
// since nothing here checks its length.
std::uint64_t header_size(const Bytes& stream)
{
    std::uint64_t size = 0;
    for (int i = 12; i >= 5; --i)
        size = size << 8 | stream[i];
    return size;
}

// One encoder setting and the header bytes it must produce. The settings list lc, lp, pb and
// dictionary size in that order.
struct HeaderCase {
    const char* name;
    mk::LzmaSettings settings;
    // (pb * 5 + lp) * 9 + lc. For lc 1, lp 2, pb 2 that is 12 * 9 + 1 = 109 = 0x6D; the largest,
    // 8, 4, 4, gives 224.
    std::uint8_t props;
    // A size between two such values goes up to the next: 5000 is above 4096, so 6144 = 3 * 2^11
    // is recorded.
    std::uint32_t dict_field; // the encoder records 2^n or 3 * 2^n
};

class StreamHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(StreamHeader, RecordsPropertiesDictionaryAndTrueSize)
{
    const HeaderCase& c = GetParam();
    Bytes kernel = sample_kernel(3000);
    Bytes stream = mk::compress_kernel(kernel, c.settings);
    // Fatal on failure, because the checks below index into the 13 header bytes.
    ASSERT_GE(stream.size(), 13u);
    EXPECT_EQ(stream[0], c.props);
    // Each byte is widened to unsigned before its shift; a plain uint8_t would promote to int, and
    // 0x80 or more shifted by 24 would not fit there.
    EXPECT_EQ(std::uint32_t(stream[1]) | std::uint32_t(stream[2]) << 8 | std::uint32_t(stream[3]) << 16 |
                  std::uint32_t(stream[4]) << 24,
              c.dict_field);
    EXPECT_EQ(header_size(stream), kernel.size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Settings, StreamHeader,
                         ::testing::Values(HeaderCase{"Defaults", {1, 2, 2, 0x800000}, 0x6D, 0x800000},
                                           HeaderCase{"Smallest", {0, 0, 0, 4096}, 0, 4096},
                                           HeaderCase{"Largest", {8, 4, 4, 1 << 20}, 224, 1 << 20},
                                           HeaderCase{"DictRoundedTo3Times2N", {3, 0, 2, 5000}, 93, 6144},
                                           HeaderCase{
                                               "DictRoundedTo2N", {1, 2, 2, 0xA00000}, 0x6D, 0xC00000}),
                         [](const auto& info) { return info.param.name; });
// clang-format on

// The one reading of a stream header that the builder's checks and its
// layout share.
TEST(StreamHeaderParser, SplitsThePropertiesAndReadsBothFieldsLittleEndian)
{
    using Header = mk::detail::StreamHeader;
    // One 13-byte header and the fields it must split into.
    struct Case {
        Bytes header;
        Header expected; // properties, valid, lc, lp, pb, dictionary size, size
    };
    // 224 is the last valid properties byte, as 9 * 5 * 5 = 225 combinations exist. From 225 on,
    // valid is false and lc, lp, pb stay zero, but the dictionary and size fields are still read.
    // The parser passes raw values through: a zero dictionary stays 0 and an all-ones size stays
    // all ones.
    const Case cases[] = {
        {{0x6D, 0x00, 0x00, 0x80, 0x00, 0x10, 0x20, 0x30, 0x00, 0, 0, 0, 0},
         {0x6D, true, 1, 2, 2, 0x800000, 0x302010}},
        {Bytes(13, 0), {0, true, 0, 0, 0, 0, 0}},
        {{93, 0x00, 0x18, 0x00, 0x00, 0x88, 0x13, 0, 0, 0, 0, 0, 0}, {93, true, 3, 0, 2, 6144, 5000}},
        {{224, 0x01, 0x02, 0x03, 0x04, 1, 0, 0, 0, 0, 0, 0, 0}, {224, true, 8, 4, 4, 0x04030201, 1}},
        {{0x5D, 0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         {0x5D, true, 3, 0, 2, 0x01000000, 0x0807060504030201}},
        {{0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x5D, true, 3, 0, 2, 0x800000, ~std::uint64_t{0}}},
        {{225, 0, 0, 0x80, 0, 7, 0, 0, 0, 0, 0, 0, 0}, {225, false, 0, 0, 0, 0x800000, 7}},
        {{255, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 0, 0, 0, 0}, {255, false, 0, 0, 0, 0xFFFFFFFF, 7}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Header& e = c.expected;
        SCOPED_TRACE("case " + std::to_string(i));
        Bytes stream = c.header;
        stream.push_back(0xEE); // a byte after the header must show in no field
        const Header h = mk::detail::parse_stream_header(stream);
        EXPECT_EQ(h.properties, e.properties);
        EXPECT_EQ(h.valid, e.valid);
        EXPECT_EQ(h.lc, e.lc);
        EXPECT_EQ(h.lp, e.lp);
        EXPECT_EQ(h.pb, e.pb);
        EXPECT_EQ(h.dict_size, e.dict_size);
        EXPECT_EQ(h.size, e.size);
    }
}

struct KernelCase {
    const char* name;
    Bytes kernel;
};

class StreamContents : public ::testing::TestWithParam<KernelCase> {};

// Decoding exactly the recorded size consumes every byte: nothing, not even
// an end marker, follows the data.
TEST_P(StreamContents, DecodesToTheKernelWithNoEndMarker)
{
    const Bytes& kernel = GetParam().kernel;
    Bytes stream = mk::compress_kernel(kernel, {});
    Bytes out(kernel.size());
    // Both lengths go in as limits and come back as the bytes actually written and consumed, which
    // is why they are checked again after the call.
    SizeT out_len = out.size();
    SizeT in_len = stream.size() - 13;
    ELzmaStatus status;
    // The decoder gets just the five properties and dictionary bytes, and the data from byte 13.
    // The size field is bypassed here: the output limit comes from the kernel itself.
    SRes res = LzmaDecode(out.data(), &out_len, stream.data() + 13, &in_len, stream.data(), LZMA_PROPS_SIZE,
                          LZMA_FINISH_END, &status, &allocator);
    EXPECT_EQ(res, SZ_OK);
    // The status for data that may end at the output limit without a marker. An end marker read
    // there would give LZMA_STATUS_FINISHED_WITH_MARK instead.
    EXPECT_EQ(status, LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
    EXPECT_EQ(in_len, stream.size() - 13);
    EXPECT_EQ(out_len, kernel.size());
    EXPECT_EQ(out, kernel);
}

TEST_P(StreamContents, ReferenceDecoderAgrees)
{
    const Bytes& kernel = GetParam().kernel;
    ScratchDir dir;
    write_bytes(dir / "kernel.lzma", mk::compress_kernel(kernel, {}));
    // Unlike the test above, xz reads the whole file, so the recorded size is put to use as well.
    RunResult r = run({"xz", "--format=lzma", "-d", "-c", dir / "kernel.lzma"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Built from a range, not a C string, so zero bytes count in the comparison.
    EXPECT_EQ(r.out, std::string(kernel.begin(), kernel.end()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kernels, StreamContents,
                         ::testing::Values(KernelCase{"OneByte", {0x42}},
                                           KernelCase{"Mixed", sample_kernel(20000)},
                                           KernelCase{"Zeros", Bytes(300000, 0)},
                                           KernelCase{"Noise", random_bytes(70000, 3)}),
                         [](const auto& info) { return info.param.name; });
// clang-format on

// The reference encoder, lzma_alone, at the same lc, lp, pb and dictionary
// size, on real MIPS big-endian code and data: the builder's stream must be
// no larger.
struct ReferenceCase {
    const char* name;
    mk::LzmaSettings settings;
    // An exponent: 23 means 1 << 23 bytes, 8 MiB.
    unsigned dict_log2; // lzma_alone's -d
};

class ReferenceEncoder : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceEncoder, StreamIsNoLargerThanLzmaAlones)
{
    const ReferenceCase& c = GetParam();
    // Keeps the two forms of the dictionary size in step; if they differed, the encoders would be
    // compared at different settings.
    ASSERT_EQ(c.settings.dict_size, 1u << c.dict_log2);
    Bytes payload = read_file(MKIMAGE_TEST_MIPS_LIBRARY);
    // Caps the payload at 1 MiB. Without the min, resize would pad a shorter library with zeros.
    payload.resize(std::min<std::size_t>(payload.size(), 1 << 20));
    ScratchDir dir;
    write_bytes(dir / "payload", payload);
    // The defaults become -lc1 -lp2 -pb2 -d23. Without -eos, lzma_alone records the size and
    // writes no end marker, so the headers can match byte for byte.
    RunResult r = run({"lzma_alone", "e", dir / "payload", dir / "payload.lzma",
                       "-lc" + std::to_string(c.settings.lc), "-lp" + std::to_string(c.settings.lp),
                       "-pb" + std::to_string(c.settings.pb), "-d" + std::to_string(c.dict_log2)});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes reference = read_file(dir / "payload.lzma");
    const Bytes stream = mk::compress_kernel(payload, c.settings);
    EXPECT_LE(stream.size(), reference.size());
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 13), Bytes(reference.begin(), reference.begin() + 13))
        << "the same header";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Settings, ReferenceEncoder,
                         ::testing::Values(ReferenceCase{"Defaults", {1, 2, 2, 1u << 23}, 23},
                                           ReferenceCase{"Lc3Pb2", {3, 0, 2, 1u << 20}, 20},
                                           ReferenceCase{"AllZeroSmallDictionary", {0, 0, 0, 1u << 16}, 16}),
                         [](const auto& info) { return info.param.name; });
// clang-format on

TEST(CompressProgress, RisesToTheKernelLength)
{
    Bytes kernel = random_bytes(1 << 20, 5);
    // Each report as (done, total), in call order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    mk::compress_kernel(kernel, {},
                        [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    // Demands reports along the way, not just at the start and the end, and makes calls.back()
    // below valid.
    ASSERT_GE(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, kernel.size());
        EXPECT_LE(calls[i].first, kernel.size());
        // The first report has no predecessor. Equal neighbours pass: progress may pause but not
        // go back.
        if (i > 0) {
            EXPECT_GE(calls[i].first, calls[i - 1].first);
        }
    }
    // The last report must reach the full 1048576 bytes, not stop at the last step before it.
    EXPECT_EQ(calls.back().first, kernel.size());
}

} // namespace
