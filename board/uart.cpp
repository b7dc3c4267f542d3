/*
 * Models a UART with two working accesses: stores to THR, which produce console output, and loads
 * from LSR, which play back a script. Anything else is refused with a text and changes no state.
 * Each accepted access is logged with the pc its caller supplies.
 */
#include "board/uart.h"

#include "tools/support/host_support.h"

namespace marlune::board {

namespace {

// Why the board refuses an access: the registers take aligned 32-bit
// accesses, and of those only THR stores and LSR loads are modelled.
std::string refusal(std::uint32_t offset, unsigned size, bool store)
{
    const std::uint32_t address = MARLUNE_UART_BASE + offset;
    std::string what =
        std::to_string(size) + "-byte UART " + (store ? "store to " : "load from ") + host::hex(address);
    what += size == 4 ? " (only THR stores and LSR loads are modelled)"
                      : " (UART registers take aligned 32-bit accesses only)";
    return what;
}

} // namespace

// Replaces the script and starts it from its beginning.
void Uart::set_lsr_script(std::vector<std::uint32_t> values, std::uint32_t then)
{
    lsr_values_ = std::move(values);
    lsr_next_ = 0;
    lsr_then_ = then;
}

Uart::Reply Uart::load(std::uint32_t offset, unsigned size, std::uint32_t pc)
{
    if (size != 4 || offset != MARLUNE_UART_LSR)
        return {0, refusal(offset, size, false)};
    // With values 1, 2 and then 3, loads give 1, 2, 3, 3 and so on; an empty script gives `then`
    // at once.
    const std::uint32_t v = lsr_next_ < lsr_values_.size() ? lsr_values_[lsr_next_++] : lsr_then_;
    log_.push_back({false, v, pc});
    return {v, {}};
}

Uart::Reply Uart::store(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint32_t pc)
{
    if (size != 4 || offset != MARLUNE_UART_THR)
        return {0, refusal(offset, size, true)};
    // The console takes the low byte, while thr_words_ and the log keep the full word: 0x141
    // prints as A.
    const auto byte = static_cast<std::uint8_t>(value);
    thr_words_.push_back(value);
    console_.push_back(static_cast<char>(byte));
    log_.push_back({true, value, pc});
    if (console_sink_)
        console_sink_(byte);
    return {};
}

} // namespace marlune::board
