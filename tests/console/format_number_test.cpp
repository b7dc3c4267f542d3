// lp_FormatNumber: the field it writes, its length, and the bytes it leaves alone.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "console/console.h"

namespace {

struct NumberCase {
    std::uint32_t value;
    std::uint32_t base;
    std::int32_t negative;
    std::int32_t width;
    std::int32_t left_adjust;
    char pad;
    std::int32_t upper_case;
    std::string field;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << "value " << c.value << " base " << c.base << " neg " << c.negative << " width " << c.width
        << " left " << c.left_adjust << " pad '" << c.pad << "' upper " << c.upper_case;
}

constexpr char untouched_byte = '\xA5';

class FormatNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumberTest, WritesExactlyTheFieldAndReturnsItsLength)
{
    const NumberCase& c = GetParam();
    std::array<char, 400> buf;
    buf.fill(untouched_byte);
    const std::int32_t length =
        lp_FormatNumber(buf.data(), c.value, c.base, c.negative, c.width, c.left_adjust, c.pad, c.upper_case);
    ASSERT_EQ(length, static_cast<std::int32_t>(c.field.size()));
    EXPECT_EQ(std::string(buf.data(), length), c.field);
    // No NUL and nothing else behind the field.
    for (std::size_t i = length; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], untouched_byte) << "byte " << i << " after the field was written";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, FormatNumberTest,
    ::testing::Values(
        NumberCase{0, 10, 0, 0, 0, ' ', 0, "0"},
        NumberCase{0, 16, 0, 4, 0, '0', 0, "0000"},
        NumberCase{0, 10, 1, 0, 0, ' ', 0, "-0"},
        NumberCase{42, 10, 0, 5, 0, '0', 0, "00042"},
        NumberCase{42, 10, 1, 5, 0, '0', 0, "-0042"},
        NumberCase{42, 10, 1, 5, 0, ' ', 0, "  -42"},
        NumberCase{42, 10, 1, 5, 1, '0', 0, "-42  "},
        NumberCase{42, 10, 1, 6, 0, '=', 0, "===-42"},
        NumberCase{42, 10, 1, 3, 0, '0', 0, "-42"},
        NumberCase{7, 10, 1, 1, 0, '0', 0, "-7"},
        NumberCase{123456, 10, 0, 3, 0, '0', 0, "123456"},
        NumberCase{42, 10, 0, -1, 0, '0', 0, "42"},
        NumberCase{42, 10, 1, INT32_MIN, 0, '0', 0, "-42"},
        NumberCase{0x80060000, 16, 0, 8, 0, '0', 0, "80060000"},
        NumberCase{0xBEEF, 16, 0, 0, 0, ' ', 1, "BEEF"},
        NumberCase{0xBEEF, 16, 0, 6, 1, '0', 0, "beef  "},
        NumberCase{255, 16, 0, 4, 1, ' ', 1, "FF  "},
        NumberCase{5, 2, 0, 8, 0, '0', 0, "00000101"},
        NumberCase{8, 8, 0, 0, 0, ' ', 0, "10"},
        NumberCase{0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, std::string(32, '1')},
        NumberCase{0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
        NumberCase{0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
        NumberCase{0xFFFFFFFF, 16, 0, 0, 0, ' ', 1, "FFFFFFFF"},
        NumberCase{2147483648u, 10, 1, 0, 0, ' ', 0, "-2147483648"},
        NumberCase{2147483648u, 10, 1, 14, 0, '0', 0, "-0002147483648"},
        NumberCase{35, 36, 0, 0, 0, ' ', 0, "z"},
        NumberCase{35, 36, 0, 0, 0, ' ', 1, "Z"},
        // A width equal to the natural length adds no fill in any layout.
        NumberCase{42, 10, 1, 3, 1, ' ', 0, "-42"},
        NumberCase{42, 10, 1, 3, 0, ' ', 0, "-42"},
        // The sign stands with the digits, and so do all 33 bytes of the longest text.
        NumberCase{0xFFFFFFFF, 2, 1, 34, 0, '0', 0, "-0" + std::string(32, '1')},
        NumberCase{0xFFFFFFFF, 2, 1, 34, 1, '0', 0, "-" + std::string(32, '1') + " "},
        // The upper-case flag leaves decimal digits alone.
        NumberCase{9876543, 10, 0, 0, 0, ' ', 1, "9876543"},
        NumberCase{0x90, 16, 0, 0, 0, ' ', 1, "90"},
        // The largest field the print engine asks for.
        NumberCase{0, 10, 1, 256, 0, '0', 0, "-" + std::string(255, '0')},
        NumberCase{42, 10, 0, 256, 1, '0', 0, "42" + std::string(254, ' ')}));
// clang-format on

} // namespace
