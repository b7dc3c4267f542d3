// The demo kernel's image checksum: 32-bit FNV-1a over [0, length).
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "demo/image_checksum.h"

namespace {

std::uint32_t checksum(std::string_view text)
{
    return demo_image_checksum(reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<std::uint32_t>(text.size()));
}

// Published FNV-1a 32-bit values and ones from an independent implementation.
TEST(DemoImageChecksum, MatchesFnv1aReferenceValues)
{
    struct Case {
        std::string_view text;
        std::uint32_t hash;
    };
    const Case cases[] = {
        {"", 0x811C9DC5},
        {"a", 0xE40C292C},
        {"foobar", 0xBF9CF968},
        {"Marlune demo kernel", 0xB96700C9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksum(c.text), c.hash) << '"' << c.text << '"';

    std::vector<std::uint8_t> all_bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b)
            all_bytes.push_back(static_cast<std::uint8_t>(b));
    all_bytes.push_back('x');
    EXPECT_EQ(demo_image_checksum(all_bytes.data(), 769), 0x287A7387u);
}

// The eight-byte main loop and the byte tail together give the plain
// byte-at-a-time hash for every length, and read nothing past the end.
TEST(DemoImageChecksum, EveryLengthAgreesWithByteAtATimeHash)
{
    std::vector<std::uint8_t> bytes(80);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    for (std::uint32_t length = 0; length <= 64; ++length) {
        std::uint32_t expected = 0x811C9DC5;
        for (std::uint32_t i = 0; i < length; ++i)
            expected = (expected ^ bytes[i]) * 0x01000193;
        EXPECT_EQ(demo_image_checksum(bytes.data(), length), expected) << "length " << length;

        std::vector<std::uint8_t> changed_after = bytes;
        for (std::uint32_t i = length; i < changed_after.size(); ++i)
            changed_after[i] ^= 0xA5;
        EXPECT_EQ(demo_image_checksum(changed_after.data(), length), expected) << "length " << length;
    }
}

} // namespace
