// Serial console: UART output with LF -> LF CR, the number formatter and the
// formatted print engine behind console_printf.
//
// The routines have C linkage so that their symbols carry these plain names
// in the loader image.
#pragma once

#include <cstdint>

extern "C" {

// Print format with its argument words: each conversion that takes an
// argument takes the next 32-bit word (b o O d D u U x X c s). Returns after
// the whole text has gone out, or halts after "fatal error in lp_Print!"
// when a literal run or a conversion exceeds MARLUNE_PRINT_LIMIT bytes.
void console_printf(const char* format, ...);

// The print engine: format and the address of its first argument word, the
// following words at consecutive 4-byte steps. An s word is the address of
// a NUL-terminated string; on a 64-bit host that only reaches strings in the
// low 4 GiB, so host code passes strings through console_printf instead.
void lp_Print(const char* format, const std::uint32_t* words);

// Renders value in base (2..36) at the start of buf, without a NUL: an
// optional '-', right-aligned with pad (a '-' stays in front of '0' fill) or
// left-aligned with spaces, at least width bytes. Returns the field length.
// buf must hold max(width, 33) bytes.
std::int32_t lp_FormatNumber(char* buf, std::uint32_t value, std::uint32_t base, std::int32_t negative,
                             std::int32_t width, std::int32_t left_adjust, char pad, std::int32_t upper_case);

// Sends count bytes from bytes, each LF followed by a CR. A count of 0 or
// less sends nothing, and so does a one-byte write of NUL (the print
// engine's termination call). The first word is ignored: it is the slot in
// which an output routine of the print engine would be told its destination,
// and the loader has only the one UART.
void console_write(std::uint32_t ignored, const char* bytes, std::int32_t count);

// Waits for an empty transmit holding register, stores c as one 32-bit word
// and waits for it to empty again.
void uart_putc(std::int32_t c);

// Four zero bytes in section .rodata.zero_word, which the loader's link puts
// right after the code; the termination call writes its first byte.
extern const std::uint32_t console_zero_word;

} // extern "C"
