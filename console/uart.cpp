// UART output: the only code that touches the UART, through the device seam.
#include "console/console.h"

#include "hal/hal.h"
#include "marlune/constants.h"

namespace {

// Polls the line status register until the transmit holding register is empty.
void wait_thr_empty()
{
    while ((hal_uart_read_lsr() & MARLUNE_UART_LSR_THRE) == 0) {
    }
}

} // namespace

void uart_putc(std::int32_t c)
{
    wait_thr_empty();
    hal_uart_write_thr(static_cast<std::uint32_t>(c));
    wait_thr_empty();
}

void console_write(std::uint32_t, const char* bytes, std::int32_t count)
{
    // Bytes are widened with their sign: 0x80 is stored as 0xFFFFFF80.
    const auto* p = reinterpret_cast<const signed char*>(bytes);

    // The print engine ends every format with a one-byte write of NUL.
    if (count == 1 && p[0] == 0)
        return;

    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t c = p[i];
        uart_putc(c);
        if (c == '\n')
            uart_putc('\r');
    }
}
