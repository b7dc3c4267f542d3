// The build-time decoding check: every stream that the loader boots passes
// it and gives back its kernel; every stream that the loader would refuse
// is refused, naming the stream, before any file is written.
#include <gtest/gtest.h>

#include <functional>

#include "support.h"
#include "tools/support/host_support.h"

namespace mk = marlune::mkimage;
using namespace mkimage_test;

namespace {

// A kernel-like payload: 300 KB of real MIPS code and data, from past the
// library's ELF header (the builder refuses a kernel that starts with one).
Bytes payload()
{
    const Bytes b = marlune::host::read_file(MKIMAGE_TEST_MIPS_LIBRARY);
    const std::size_t from = std::min<std::size_t>(b.size(), 4096);
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), from + 300000)));
}

// The stream that an external encoder makes of `kernel`: @IN@ and @OUT@ in
// the command stand for the input and output files.
Bytes encoded_by(const std::vector<std::string>& command, const Bytes& kernel)
{
    ScratchDir dir;
    write_bytes(dir / "kernel", kernel);
    std::vector<std::string> argv = command;
    const auto replace = [](std::string& text, const std::string& word, const std::string& by) {
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
            text.replace(at, word.size(), by);
    };
    for (std::string& a : argv) {
        replace(a, "@OUT@", dir / "kernel.lzma");
        replace(a, "@IN@", dir / "kernel");
    }
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return marlune::host::read_file(dir / "kernel.lzma");
}

void set_size(Bytes& stream, std::uint64_t size)
{
    for (int i = 0; i < 8; ++i)
        stream.at(5 + i) = static_cast<std::uint8_t>(size >> (8 * i));
}

struct Form {
    const char* name;
    std::function<Bytes(const Bytes&)> make;
};

class StreamForms : public ::testing::TestWithParam<Form> {};

TEST_P(StreamForms, DecodeToTheirKernelAndLink)
{
    const Bytes kernel = payload();
    const Bytes stream = GetParam().make(kernel);
    EXPECT_EQ(mk::decode_stream(stream, "k.lzma"), kernel);

    ScratchDir out;
    const mk::BuildResult built = mk::link_stream(stream, "k.lzma", out / "boot.elf", test_options());
    EXPECT_EQ(built.stream, stream);
    EXPECT_EQ(out.entries(), std::vector<std::string>{"boot.elf"});
}

const auto xz_stream = [](const Bytes& k) {
    return encoded_by({"sh", "-c", "xz --format=lzma -c @IN@ > @OUT@"}, k);
};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Encoders, StreamForms,
    ::testing::Values(
        // A recorded size and no end marker.
        Form{"image_builder", [](const Bytes& k) { return mk::compress_kernel(k, {}); }},
        Form{"lzma_alone", [](const Bytes& k) { return encoded_by({"lzma_alone", "e", "@IN@", "@OUT@", "-lc1", "-lp2", "-pb2", "-d23"}, k); }},
        // No size (all ones) and an end marker.
        Form{"lzma_alone_eos", [](const Bytes& k) { return encoded_by({"lzma_alone", "e", "@IN@", "@OUT@", "-eos"}, k); }},
        Form{"xz", xz_stream},
        // Both a recorded size and an end marker right there.
        Form{"xz_with_its_size", [](const Bytes& k) { Bytes s = xz_stream(k); set_size(s, k.size()); return s; }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct Damage {
    const char* name;
    std::function<void(Bytes&, std::size_t kernel_size)> apply;
    const char* message;
};

class DamagedStreams : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStreams, AreRefusedBeforeAnyFileIsWritten)
{
    const Bytes kernel = payload();
    Bytes stream = mk::compress_kernel(kernel, {});
    GetParam().apply(stream, kernel.size());

    try {
        mk::decode_stream(stream, "k.lzma");
        FAIL() << "decoded";
    } catch (const mk::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("k.lzma: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }

    ScratchDir out;
    EXPECT_THROW(mk::link_stream(stream, "k.lzma", out / "boot.elf", test_options()), mk::Error);
    EXPECT_TRUE(out.entries().empty());
}

const char* const not_its_size = "does not decode to exactly its recorded size";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStreams,
    ::testing::Values(
        Damage{"last_byte_missing", [](Bytes& s, std::size_t) { s.pop_back(); }, not_its_size},
        Damage{"half_the_data", [](Bytes& s, std::size_t) { s.resize(s.size() / 2); }, not_its_size},
        Damage{"size_one_short", [](Bytes& s, std::size_t n) { set_size(s, n - 1); }, not_its_size},
        // One byte more can still decode from the encoder's flush, as xz agrees; sixteen cannot.
        Damage{"size_sixteen_more", [](Bytes& s, std::size_t n) { set_size(s, n + 16); }, not_its_size},
        Damage{"last_byte_flipped", [](Bytes& s, std::size_t) { s.back() ^= 0x01; }, not_its_size},
        Damage{"size_zero", [](Bytes& s, std::size_t) { set_size(s, 0); }, "kernel is empty"},
        Damage{"high_half_set", [](Bytes& s, std::size_t n) { set_size(s, (std::uint64_t{1} << 32) + n); }, "exceeds the kernel window"},
        Damage{"no_size_no_marker", [](Bytes& s, std::size_t) { set_size(s, ~std::uint64_t{0}); }, "does not end in its end marker"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(DecodeCheck, EndMarkerBeforeAnyByteIsNoKernel)
{
    // xz's stream of nothing: all-ones size and the end marker first.
    const Bytes stream = encoded_by({"sh", "-c", "xz --format=lzma -c @IN@ > @OUT@"}, {});
    EXPECT_THROW(mk::decode_stream(stream, "empty.lzma"), mk::Error);
}

// The encoder's own stream is decoded and compared with the kernel too: a
// build from a kernel never links a stream that gives back anything else.
TEST(DecodeCheck, BuildsFromAKernelDecodeBackToIt)
{
    const Bytes kernel = payload();
    ScratchDir out;
    const mk::BuildResult built = mk::build_image(kernel, "vmlinux.bin", out / "boot.elf", test_options());
    EXPECT_EQ(mk::decode_stream(built.stream, "built"), kernel);
}

} // namespace
