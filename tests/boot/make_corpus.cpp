// Writes the deterministic input from which the build makes the real LZMA
// streams of the boot tests: text, MIPS-like code words, noise, zero runs
// and near copies of earlier parts, so that the encoders use literals,
// matches of every length class and repeats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Lcg {
    std::uint32_t s;
    std::uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

const char* const words[] = {"kernel", "loader", "boot",    "stream",     "cache", "line",  "the",
                             "of",     "and",    "header",  "decoder",    "range", "match", "literal",
                             "MIPS",   "router", "console", "0x80060000", "halt",  "window"};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE\n", argv[0]);
        return 2;
    }
    const std::size_t size = std::strtoul(argv[2], nullptr, 0);
    std::vector<std::uint8_t> d;
    d.reserve(size);
    Lcg r{12345};
    while (d.size() < size) {
        switch (r.next() % 5) {
        case 0: { // text
            for (int i = 0, n = 50 + r.next() % 400; i < n; ++i) {
                std::string w = words[r.next() % (sizeof words / sizeof words[0])];
                d.insert(d.end(), w.begin(), w.end());
                d.push_back(r.next() % 9 == 0 ? '\n' : ' ');
            }
            break;
        }
        case 1: // big-endian words with a few common opcodes
            for (int i = 0, n = 64 + r.next() % 512; i < n; ++i) {
                static const std::uint32_t ops[] = {0x27bd0000, 0x8fbf0000, 0xafbf0000,
                                                    0x0c000000, 0x24020000, 0x00000000};
                std::uint32_t w = ops[r.next() % 6] | (r.next() & 0xFF);
                for (int b = 3; b >= 0; --b)
                    d.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
            }
            break;
        case 2: // noise
            for (int i = 0, n = 16 + r.next() % 1024; i < n; ++i)
                d.push_back(static_cast<std::uint8_t>(r.next()));
            break;
        case 3: // zero run
            d.insert(d.end(), 8 + r.next() % 2048, 0);
            break;
        case 4: // near copy of an earlier part, far or close
            if (d.size() > 1024) {
                std::size_t len = 32 + r.next() % 3000;
                std::size_t from = r.next() % (d.size() - 512);
                for (std::size_t i = 0; i < len && from + i < d.size(); ++i) {
                    const std::uint8_t b =
                        r.next() % 97 == 0 ? static_cast<std::uint8_t>(r.next()) : d[from + i];
                    d.push_back(b);
                }
            }
            break;
        }
    }
    d.resize(size);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(d.data(), 1, d.size(), f) != d.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: cannot write\n", argv[1]);
        return 1;
    }
    return 0;
}
