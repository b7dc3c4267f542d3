// The formatted print engine: literal runs straight from the format, each
// conversion built in one 256-byte buffer, every piece one console_write.
#include "console/console.h"

#include <cstdarg>
#include <type_traits>

#include "hal/hal.h"
#include "marlune/constants.h"

[[gnu::section(".rodata.zero_word")]] const std::uint32_t console_zero_word = 0;

namespace {

constexpr char fatal_message[] = "fatal error in lp_Print!";
constexpr std::int32_t fatal_message_length = sizeof(fatal_message) - 1;

[[noreturn]] void print_limit_exceeded()
{
    console_write(0, fatal_message, fatal_message_length);
    hal_halt();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Argument words at consecutive 4-byte steps; an s word is an address.
struct WordArgs {
    const std::uint32_t* next;
    std::uint32_t word() { return *next++; }
    const char* string() { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(*next++)); }
};

#if !defined(__mips__)
// Host only: the variable arguments themselves, a string being a host pointer.
struct VarArgs {
    std::va_list* ap;
    std::uint32_t word() { return va_arg(*ap, std::uint32_t); }
    const char* string() { return va_arg(*ap, const char*); }
};
#endif

// b o O d D u U x X: the caller has checked the width against the limit.
std::int32_t format_number(char* buf, char conversion, std::uint32_t word, std::int32_t width,
                           std::int32_t left_adjust, char pad)
{
    std::uint32_t base = 10;
    std::int32_t negative = 0;
    switch (conversion) {
    case 'b':
        base = 2;
        break;
    case 'o':
    case 'O':
        base = 8;
        break;
    case 'x':
    case 'X':
        base = 16;
        break;
    case 'd':
    case 'D':
        if (static_cast<std::int32_t>(word) < 0) {
            negative = 1;
            word = 0u - word;
        }
        break;
    default:
        break;
    }
    return lp_FormatNumber(buf, word, base, negative, width, left_adjust, pad, conversion == 'X');
}

// c: one character in a field of the width, at least 1. A negative width
// (a wrapped run of digits) gives the character alone, as for 0.
std::int32_t layout_char(char* buf, char c, std::int32_t width, std::int32_t left_adjust)
{
    const std::int32_t length = width < 1 ? 1 : width;
    if (length > MARLUNE_PRINT_LIMIT)
        print_limit_exceeded();
    for (std::int32_t i = 0; i < length; ++i)
        buf[i] = ' ';
    buf[left_adjust ? 0 : length - 1] = c;
    return length;
}

// s: the whole string in a field of at least the width. The string is
// measured only as far as the limit test needs.
std::int32_t layout_string(char* buf, const char* s, std::int32_t width, std::int32_t left_adjust)
{
    std::int32_t n = 0;
    while (n <= MARLUNE_PRINT_LIMIT && s[n] != '\0')
        ++n;
    const std::int32_t length = width > n ? width : n;
    if (length > MARLUNE_PRINT_LIMIT)
        print_limit_exceeded();
    const std::int32_t fill = length - n;
    char* text = left_adjust ? buf : buf + fill;
    char* spaces = left_adjust ? buf + n : buf;
    for (std::int32_t i = 0; i < n; ++i)
        text[i] = s[i];
    for (std::int32_t i = 0; i < fill; ++i)
        spaces[i] = ' ';
    return length;
}

template <class Args>
void print(const char* p, Args& args)
{
    char buf[MARLUNE_PRINT_LIMIT];
    for (;;) {
        const char* run = p;
        while (*p != '%' && *p != '\0')
            ++p;
        if (p - run > MARLUNE_PRINT_LIMIT)
            print_limit_exceeded();
        console_write(0, run, static_cast<std::int32_t>(p - run));
        if (*p == '\0') {
            // The termination call: one NUL byte, so that an output routine
            // collecting a string would get its terminator; console_write
            // sends nothing for it. The zero word keeps that byte in the
            // image's read-only data, not on the stack.
            console_write(0, reinterpret_cast<const char*>(&console_zero_word), 1);
            return;
        }

        // The items after '%', recognised only in this order: l - 0 width .precision
        ++p;
        if (*p == 'l')
            ++p;
        std::int32_t left_adjust = 0;
        if (*p == '-') {
            left_adjust = 1;
            ++p;
        }
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        std::uint32_t digits = 0; // wraps modulo 2^32
        while (is_digit(*p))
            digits = digits * 10 + static_cast<std::uint32_t>(*p++ - '0');
        const auto width = static_cast<std::int32_t>(digits);
        if (*p == '.') {
            ++p;
            while (is_digit(*p))
                ++p;
        }

        const char conversion = *p;
        std::int32_t length;
        switch (conversion) {
        case '\0':
            continue; // an empty run at this NUL ends the format
        case 'b':
        case 'o':
        case 'O':
        case 'd':
        case 'D':
        case 'u':
        case 'U':
        case 'x':
        case 'X':
            // The natural length is at most 33, so only the width can break the limit.
            if (width > MARLUNE_PRINT_LIMIT)
                print_limit_exceeded();
            length = format_number(buf, conversion, args.word(), width, left_adjust, pad);
            break;
        case 'c':
            length = layout_char(buf, static_cast<char>(args.word()), width, left_adjust);
            break;
        case 's':
            length = layout_string(buf, args.string(), width, left_adjust);
            break;
        default:
            // Written as itself, taking no argument; '%' among them.
            console_write(0, p++, 1);
            continue;
        }
        console_write(0, buf, length);
        ++p;
    }
}

} // namespace

void lp_Print(const char* format, const std::uint32_t* words)
{
    WordArgs args{words};
    print(format, args);
}

void console_printf(const char* format, ...)
{
    std::va_list ap;
    va_start(ap, format);
#if defined(__mips__)
    // o32: the variable arguments lie in memory as consecutive 32-bit words
    // (a1 to a3 stored next to the caller's stack arguments), and the
    // va_list is the address of the first.
    static_assert(std::is_same_v<std::va_list, void*>, "o32 va_list is a plain pointer");
    lp_Print(format, static_cast<const std::uint32_t*>(ap));
#else
    VarArgs args{&ap};
    print(format, args);
#endif
    va_end(ap);
}
