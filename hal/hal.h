// The loader's device seam: the UART's two register operations, the cache
// maintenance of one line and the halt.
//
// On the target these are the SoC's registers and MIPS instructions, inlined
// so the seam costs nothing. Host builds declare the same functions and the
// tests link a recording fake behind them.
#pragma once

#include <cstdint>

#include "marlune/constants.h"

#if defined(__mips__)

// Line status register: one uncached 32-bit load per call.
inline std::uint32_t hal_uart_read_lsr()
{
    return *reinterpret_cast<volatile std::uint32_t*>(MARLUNE_UART_BASE + MARLUNE_UART_LSR);
}

// Transmit holding register: one uncached 32-bit store per call.
inline void hal_uart_write_thr(std::uint32_t word)
{
    *reinterpret_cast<volatile std::uint32_t*>(MARLUNE_UART_BASE + MARLUNE_UART_THR) = word;
}

// Write back and invalidate the data cache line holding addr, then
// invalidate the instruction cache line at the same address.
inline void hal_cache_flush_line(std::uint32_t addr)
{
    asm volatile("cache %1, 0(%0)\n\t"
                 "cache %2, 0(%0)"
                 :
                 : "r"(addr), "i"(MARLUNE_CACHE_HIT_WB_INV_D), "i"(MARLUNE_CACHE_HIT_INV_I)
                 : "memory");
}

// An endless loop that does nothing more.
[[noreturn]] inline void hal_halt()
{
    // The empty asm keeps the loop from being treated as one without side
    // effects, which the compiler could otherwise assume to terminate.
    for (;;)
        asm volatile("");
}

#else

std::uint32_t hal_uart_read_lsr();
void hal_uart_write_thr(std::uint32_t word);
void hal_cache_flush_line(std::uint32_t addr);
[[noreturn]] void hal_halt();

#endif
