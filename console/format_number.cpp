// Number to text for the print engine, built in place in the caller's buffer.
#include "console/console.h"

std::int32_t lp_FormatNumber(char* buf, std::uint32_t value, std::uint32_t base, std::int32_t negative,
                             std::int32_t width, std::int32_t left_adjust, char pad, std::int32_t upper_case)
{
    const char letter = upper_case ? 'A' : 'a';

    // Digits least significant first, then the sign: the text reversed.
    std::int32_t natural = 0;
    for (;;) {
        const std::uint32_t digit = value % base;
        buf[natural++] = static_cast<char>(digit < 10 ? '0' + digit : letter + (digit - 10));
        if (value < base)
            break;
        value /= base;
    }
    if (negative)
        buf[natural++] = '-';

    const std::int32_t length = width > natural ? width : natural;

    // Fill behind the reversed text, then reverse [0, last]: left-adjusted
    // text keeps its spaces at the end; a '-' moves behind '0' fill so that
    // it ends up in front of the zeros.
    std::int32_t last = length - 1;
    if (left_adjust) {
        for (std::int32_t i = natural; i < length; ++i)
            buf[i] = ' ';
        last = natural - 1;
    } else if (negative && pad == '0') {
        for (std::int32_t i = natural - 1; i < length - 1; ++i)
            buf[i] = '0';
        buf[length - 1] = '-';
    } else {
        for (std::int32_t i = natural; i < length; ++i)
            buf[i] = pad;
    }

    for (std::int32_t i = 0; i < last - i; ++i) {
        const char t = buf[i];
        buf[i] = buf[last - i];
        buf[last - i] = t;
    }
    return length;
}
