// The print engine: the console format language, argument words, the print
// limit and its fatal halt, as seen on the UART.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "fake_hal.h"

namespace {

using namespace std::string_literals;

// The message is kept without a line feed, since none goes out before the halt.
const std::string fatal_text = "fatal error in lp_Print!";

// The tables hold unsigned words, and a negative constant in a braced list of them would not
// compile. The cast keeps the bits: -5 becomes 4294967291, which %d must read back as -5.
constexpr std::uint32_t w(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Runs lp_Print over exactly these words, in a heap block of their size so
// that reading one word too many is caught by the address sanitizer.
void print_words(const char* format, const std::vector<std::uint32_t>& words)
{
    // With no words this is a valid block of length zero, so a conversion that wrongly fetches an
    // argument is caught even in the rows that pass none.
    std::unique_ptr<std::uint32_t[]> block(new std::uint32_t[words.size()]);
    std::copy(words.begin(), words.end(), block.get());
    lp_Print(format, block.get());
}

// ---- formats with argument words -----------------------------------------

struct WordCase {
    // The accepted order after the percent sign is an optional l, then a minus, zeros, a width and
    // a point with a precision. An item out of place is taken as the conversion character: in
    // "%-l5d" the l is printed as itself and "5d" follows as plain text. The precision is parsed
    // and has no effect, so "%5.2d" of 3 gives four spaces and the 3.
    const char* format;
    // One word for each conversion that takes an argument, in format order. Percent signs and
    // unknown letters take none, so "%y%d" needs a single word, which goes to the d.
    std::vector<std::uint32_t> words;
    // These are the bytes on the wire, where each line feed is followed by a carriage return. The
    // type is std::string because some rows expect a NUL byte in the middle, which a C string
    // would cut off.
    std::string sent;
};

// GoogleTest finds this function by argument lookup and names a failing row by its format instead
// of dumping the struct.
void PrintTo(const WordCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class PrintWordsTest : public ::testing::TestWithParam<WordCase> {
protected:
    // The fake UART collects output across calls, so without the reset a row would be compared
    // with the text of all rows before it.
    void SetUp() override { fake_hal::reset(); }
};

// Four tables run through this body. For numbers, zero fill goes between sign and digits and space
// fill before the sign: -42 in width 5 is "-0042" or "  -42". Left adjustment always fills with
// spaces, even with the zero flag. Widths wrap modulo 2^32 and are then signed: 4294967300 acts as
// 4, while 4294967254 acts as -42 and adds no fill. A zero character prints nothing up to width 1,
// but at width 2 it goes out as a NUL byte beside one space.
TEST_P(PrintWordsTest, SendsTheFormattedText)
{
    const WordCase& c = GetParam();
    print_words(c.format, c.words);
    EXPECT_EQ(fake_hal::sent(), c.sent);
    EXPECT_EQ(fake_hal::halts(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Numbers, PrintWordsTest,
    ::testing::Values(WordCase{"%d", {w(-5)}, "-5"},
                      WordCase{"[%5d]", {42}, "[   42]"},
                      WordCase{"[%-5d]", {42}, "[42   ]"},
                      WordCase{"[%05d]", {w(-42)}, "[-0042]"},
                      WordCase{"[%5d]", {w(-42)}, "[  -42]"},
                      WordCase{"[%-05d]", {w(-42)}, "[-42  ]"},
                      WordCase{"[%012d]", {w(-7)}, "[-00000000007]"},
                      WordCase{"[%d]", {0x80000000}, "[-2147483648]"},
                      WordCase{"[%D]", {2147483647}, "[2147483647]"},
                      WordCase{"[%D]", {w(-1)}, "[-1]"},
                      WordCase{"[%u][%U]", {w(-1), w(-1)}, "[4294967295][4294967295]"},
                      WordCase{"[%x][%X]", {0xABC, 0xABC}, "[abc][ABC]"},
                      WordCase{"[%08x]", {0x80060000}, "[80060000]"},
                      WordCase{"[%08X]", {0xABC}, "[00000ABC]"},
                      WordCase{"[%x]", {0xFFFFFFFF}, "[ffffffff]"},
                      WordCase{"[%b][%05b][%b]", {5, 5, 0}, "[101][00101][0]"},
                      WordCase{"[%b]", {0xFFFFFFFF}, "[" + std::string(32, '1') + "]"},
                      WordCase{"[%o][%O]", {8, 511}, "[10][777]"},
                      // Only d and D read the word as signed.
                      WordCase{"[%o][%b][%x]", {w(-8), 0x80000000, w(-1)},
                               "[37777777770][1" + std::string(31, '0') + "][ffffffff]"},
                      WordCase{"[%1d]", {123}, "[123]"},
                      WordCase{"Starting kernel at %08x...\n\n", {0x80060000},
                               "Starting kernel at 80060000...\n\r\n\r"}));
// clang-format on

// The items of a specification in their fixed order, and what breaks it.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Specification, PrintWordsTest,
    ::testing::Values(WordCase{"[%0005d]", {3}, "[00003]"},
                      WordCase{"[%00d]", {3}, "[3]"},
                      WordCase{"[%-0005d]", {3}, "[3    ]"},
                      WordCase{"[%5.2d]", {3}, "[    3]"},
                      WordCase{"[%.d]", {3}, "[3]"},
                      WordCase{"[%ld][%l-5d]", {7, 7}, "[7][7    ]"},
                      WordCase{"[%lld]", {7}, "[ld]"},
                      WordCase{"[%lld%d]", {7}, "[ld7]"},
                      WordCase{"[%-l5d]", {7}, "[l5d]"},
                      WordCase{"[%0-8d]", {7}, "[-8d]"},
                      WordCase{"[%--5d]", {7}, "[-5d]"},
                      WordCase{"[%-5ld]", {3}, "[ld]"},
                      WordCase{"[%.-5d]", {3}, "[-5d]"},
                      WordCase{"[%..d]", {3}, "[.d]"},
                      WordCase{"[%l-05.3d]", {w(-3)}, "[-3   ]"},
                      // Widths accumulate modulo 2^32 and are then signed.
                      WordCase{"[%4294967297d]", {42}, "[42]"},
                      WordCase{"[%4294967300d]", {42}, "[  42]"},
                      WordCase{"[%4294967254d]", {42}, "[42]"},
                      WordCase{"[%-04294967300d]", {42}, "[42  ]"}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Characters, PrintWordsTest,
    ::testing::Values(WordCase{"[%3c][%-3c][%03c]", {0x41, 0x41, 0x41}, "[  A][A  ][  A]"},
                      WordCase{"[%0c]", {0x42}, "[B]"},
                      WordCase{"[%c]", {0x141}, "[A]"},
                      WordCase{"[%c][%1c][%-1c]", {0, 0, 0}, "[][][]"},
                      WordCase{"%2c|%-2c", {0, 0}, " \0|\0 "s},
                      WordCase{"[%3c]", {0x0A}, "[  \n\r]"},
                      WordCase{"[%c]", {'%'}, "[%]"},
                      // A width that wraps negative gives the character alone.
                      WordCase{"[%4294967254c][%-4294967254c]", {0x41, 0x42}, "[A][B]"},
                      WordCase{"[%2147483648c]", {0x43}, "[C]"}));
// clang-format on

// Conversions that take no argument word leave it to the next one.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    NoArgument, PrintWordsTest,
    ::testing::Values(WordCase{"[%%][%5%][%-%]", {}, "[%][%][%]"},
                      WordCase{"50%% done", {}, "50% done"},
                      WordCase{"[%q][%-05q][%999q][%S]", {}, "[q][q][q][S]"},
                      WordCase{"[%300q]", {}, "[q]"},
                      WordCase{"[%y%d]", {9}, "[y9]"},
                      WordCase{"%B%i%p%d", {4}, "Bip4"},
                      WordCase{"[%\xE9]", {}, "[\xE9]"},
                      WordCase{"[%5]", {}, "[]"},
                      WordCase{"[%5\n]", {}, "[\n\r]"},
                      WordCase{"ab%", {}, "ab"},
                      WordCase{"ab%l", {}, "ab"},
                      WordCase{"ab%-05", {}, "ab"},
                      WordCase{"ab%5.", {}, "ab"},
                      WordCase{"ab%300", {}, "ab"},
                      WordCase{"", {}, ""},
                      WordCase{"\n", {}, "\n\r"}));
// clang-format on

// ---- strings, through console_printf -------------------------------------
//
// On a 64-bit host a string's address is no 32-bit word, so s conversions
// are driven through console_printf, which runs the same engine over the
// host's variable arguments.

struct StringCase {
    // A precision does not shorten a string: "%.3s" still sends all of "hello". The zero flag does
    // not change the fill either, so "%08s" pads with spaces.
    const char* format;
    // It must hold one to three strings, the counts that printf_strings can pass on.
    std::vector<const char*> strings;
    std::string sent;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

// The number of variable arguments is fixed when a call is compiled, so each supported count needs
// a call of its own. A row with more strings needs a new case here.
void printf_strings(const char* format, const std::vector<const char*>& s)
{
    switch (s.size()) {
    case 1:
        console_printf(format, s[0]);
        break;
    case 2:
        console_printf(format, s[0], s[1]);
        break;
    case 3:
        console_printf(format, s[0], s[1], s[2]);
        break;
    default:
        // FAIL returns from this function only, and the test body goes on to its comparisons. It
        // can stand here because the function returns void.
        FAIL() << "unsupported number of strings";
    }
}

class PrintStringsTest : public ::testing::TestWithParam<StringCase> {
protected:
    void SetUp() override { fake_hal::reset(); }
};

// The string's contents are sent as data, not as a format: "%d" inside an argument comes out
// unchanged and takes no further argument. A line feed inside it still gains its carriage return.
// An empty string in width 3 gives three spaces.
TEST_P(PrintStringsTest, SendsTheWholeStringInItsField)
{
    const StringCase& c = GetParam();
    printf_strings(c.format, c.strings);
    EXPECT_EQ(fake_hal::sent(), c.sent);
    EXPECT_EQ(fake_hal::halts(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, PrintStringsTest,
                         ::testing::Values(StringCase{"[%8s][%-8s][%08s]", {"hi", "hi", "hi"},
                                                      "[      hi][hi      ][      hi]"},
                                           StringCase{"[%.3s][%2s]", {"hello", "hello"}, "[hello][hello]"},
                                           StringCase{"[%s][%3s]", {"", ""}, "[][   ]"},
                                           StringCase{"A%sB", {"%d"}, "A%dB"},
                                           StringCase{"%s%s", {"ab", "cd"}, "abcd"},
                                           StringCase{"[%s]", {"a\nb"}, "[a\n\rb]"},
                                           StringCase{"[%4294967254s]", {"hi"}, "[hi]"},
                                           StringCase{"[%-4294967254s]", {"hi"}, "[hi]"},
                                           StringCase{"[%q%s]", {"x"}, "[qx]"}));
// clang-format on

class ConsolePrintfTest : public ::testing::Test {
protected:
    void SetUp() override { fake_hal::reset(); }
};

// console_printf hands each conversion the next argument in order, numbers
// and strings mixed.
TEST_F(ConsolePrintfTest, HandsItsArgumentsToTheEngineInOrder)
{
    // The arguments cover both signs, a byte with its top bit set and a pointer between numbers,
    // so an argument fetched with the wrong size or skipped would disturb those after it. The "%%"
    // in the middle must not use up the -42 that belongs to %05D.
    console_printf("[%d|%u|%c|%x|%s|%%|%05D|%b]\n", -5, -1, 0x80, 0xABCu, "str", -42, 6u);
    EXPECT_EQ(fake_hal::sent(), "[-5|4294967295|\x80|abc|str|%|-0042|110]\n\r");
    // Index 15 is the c byte, as "[-5|4294967295|" before it is 1 + 2 + 1 + 10 + 1 = 15 bytes and
    // each byte is one stored word.
    EXPECT_EQ(fake_hal::thr_words()[15], 0xFFFFFF80u) << "the c byte is stored sign-widened";
}

TEST_F(ConsolePrintfTest, FormatWithoutConversionsNeedsNoArguments)
{
    // Plain text takes the same path as a format with conversions, so each of the three line feeds
    // gains a carriage return.
    console_printf("\n\nMarlune kernel loader for AR7XXX/AR9XXX\n");
    EXPECT_EQ(fake_hal::sent(), "\n\r\n\rMarlune kernel loader for AR7XXX/AR9XXX\n\r");
}

// ---- the print limit -----------------------------------------------------

struct LimitCase {
    const char* name;
    // The call is stored rather than made while the table is built, so that it runs after SetUp
    // has reset the fake and, for fatal rows, inside EXPECT_THROW.
    std::function<void()> print;
    std::string sent;   // everything that goes out
    // Rows that print normally leave this out.
    bool fatal = false; // then sent is what precedes the fatal message
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// This string is exactly as long as the limit allows for one run, and the next is one byte over
// it.
const std::string k256(256, 'a');
const std::string k257(257, 'a');
// This is the fill for a two-digit number in width 256: 254 + 2 = 256. The next one serves a
// single character in the same width, 255 + 1.
const std::string spaces_254(254, ' ');
const std::string spaces_255(255, ' ');

class PrintLimitTest : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override { fake_hal::reset(); }
};

// The limit applies to each piece by itself: a run of literal text, or one converted field with
// its fill. Two runs of 200 bytes around a "%%" pass, although 401 bytes go out. For strings the
// longer of width and length counts, so 257 characters are fatal even under "%5s". A piece that is
// too long sends none of its bytes: "[%257d]" puts out the "[" and then the fatal message.
TEST_P(PrintLimitTest, UpTo256BytesGoOutWholeAndMoreEndInTheFatalHalt)
{
    const LimitCase& c = GetParam();
    // Normal rows end inside this branch; everything after it assumes that the print halted.
    if (!c.fatal) {
        c.print();
        EXPECT_EQ(fake_hal::sent(), c.sent);
        EXPECT_EQ(fake_hal::halts(), 0);
        return;
    }

    // The macro catches the exception, so the output and the events up to the halt can still be
    // checked below.
    EXPECT_THROW(c.print(), fake_hal::Halted);
    EXPECT_EQ(fake_hal::halts(), 1);
    // The text before the fault, then the 24 bytes of the message and no line end.
    EXPECT_EQ(fake_hal::sent(), c.sent + fatal_text);
    // The halt follows the wait behind the message's last byte at once.
    const auto& events = fake_hal::events();
    // With fewer than two events the unsigned subtraction in the next check would wrap and index
    // outside the list, so the test has to stop here.
    ASSERT_GE(events.size(), 2u);
    // The last store must be the message's final character, which also rules out a line end or any
    // text from the rest of the format.
    EXPECT_EQ(events[events.size() - 2], (fake_hal::Event{fake_hal::Op::write_thr, '!'}));
    // One status read after that store is the wait for the byte to leave, and nothing may touch
    // the UART after it.
    EXPECT_EQ(events.back().op, fake_hal::Op::read_lsr);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Literal, PrintLimitTest,
    ::testing::Values(LimitCase{"literal_256", [] { print_words(k256.c_str(), {}); }, k256},
                      LimitCase{"literal_257", [] { print_words(k257.c_str(), {}); }, "", true},
                      LimitCase{"literal_257_after_a_number",
                                [] { print_words(("%d" + std::string(257, 'x')).c_str(), {5}); }, "5", true},
                      LimitCase{"literal_256_after_a_number",
                                [] { print_words(("%d" + std::string(256, 'x')).c_str(), {5}); },
                                "5" + std::string(256, 'x')},
                      // The limit counts each run, not the format.
                      LimitCase{"two_runs_of_200",
                                [] { print_words((std::string(200, 'a') + "%%" + std::string(200, 'b')).c_str(), {}); },
                                std::string(200, 'a') + "%" + std::string(200, 'b')},
                      // 256 line feeds are 512 bytes on the wire but one run of 256.
                      LimitCase{"literal_256_line_feeds", [] { print_words(std::string(256, '\n').c_str(), {}); },
                                [] {
                                    // This function is called on the spot and its result becomes
                                    // the row's expected text: 256 pairs, 512 bytes. It shows that
                                    // the limit is counted before carriage returns are added.
                                    std::string s;
                                    for (int i = 0; i < 256; ++i)
                                        s += "\n\r";
                                    return s;
                                }()}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conversions, PrintLimitTest,
    ::testing::Values(
        LimitCase{"number_256", [] { print_words("[%256d]", {42}); }, "[" + spaces_254 + "42]"},
        LimitCase{"number_256_zero_negative", [] { print_words("[%0256d]", {w(-42)}); },
                  "[-" + std::string(253, '0') + "42]"},
        LimitCase{"number_257", [] { print_words("[%257d]", {42}); }, "[", true},
        LimitCase{"number_257_left", [] { print_words("[%-257d]", {42}); }, "[", true},
        LimitCase{"number_257_hex", [] { print_words("ok[%0257x]", {1}); }, "ok[", true},
        LimitCase{"number_257_binary", [] { print_words("[%257b]", {0xFFFFFFFF}); }, "[", true},
        LimitCase{"number_width_wraps_large", [] { print_words("[%2147483647d]", {42}); }, "[", true},
        LimitCase{"number_after_output", [] { print_words("%d,%x,%999u", {1, 2, 3}); }, "1,2,", true},
        LimitCase{"char_256", [] { print_words("[%256c]", {0x41}); }, "[" + spaces_255 + "A]"},
        LimitCase{"char_256_left", [] { print_words("[%-256c]", {0x41}); }, "[A" + spaces_255 + "]"},
        LimitCase{"char_257", [] { print_words("[%257c]", {0x41}); }, "[", true},
        LimitCase{"string_256", [] { console_printf("[%s]", k256.c_str()); }, "[" + k256 + "]"},
        LimitCase{"string_width_256", [] { console_printf("[%256s]", "x"); }, "[" + spaces_255 + "x]"},
        LimitCase{"string_257", [] { console_printf("[%s]", k257.c_str()); }, "[", true},
        LimitCase{"string_257_narrow_width", [] { console_printf("[%5s]", k257.c_str()); }, "[", true},
        LimitCase{"string_much_longer", [] { console_printf("[%s]", std::string(5000, 's').c_str()); }, "[",
                  true},
        LimitCase{"string_width_257", [] { console_printf("[%-257s]", "x"); }, "[", true},
        LimitCase{"fatal_message_in_the_middle",
                  [] { console_printf("%s|%300s|never", "before", "x"); }, "before|", true}));
// clang-format on

} // namespace
