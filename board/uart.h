// The SoC UART as the board models it. Two registers take part: aligned
// 32-bit stores to the transmitter holding register (THR) send bits 7..0 of
// the word, and aligned 32-bit loads of the line status register (LSR)
// return a scripted sequence of values. Every other access is refused. The
// model knows nothing of the emulator: the caller passes each access with
// the pc of the instruction that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "marlune/constants.h"

namespace marlune::board {

// One access to the UART's two modelled registers, in execution order.
struct UartAccess {
    bool store = false;      // true: store to the THR; false: load of the LSR
    std::uint32_t value = 0; // the word stored, or the word the load returned
    std::uint32_t pc = 0;
    bool operator==(const UartAccess&) const = default;
};

class Uart {
public:
    // LSR bit: the transmitter (shift register included) is empty.
    static constexpr std::uint32_t lsr_temt = 0x40;
    // Line status of an idle transmitter: holding register and transmitter empty.
    static constexpr std::uint32_t lsr_idle = MARLUNE_UART_LSR_THRE | lsr_temt;

    // How an access went.
    struct Reply {
        std::uint32_t value = 0; // a modelled load: the word it returns
        std::string refusal;     // empty for a modelled access; otherwise why it is refused
        bool refused() const { return !refusal.empty(); }
    };

    // LSR loads return `values` in order, then `then` for ever. The default
    // is no values, then lsr_idle.
    void set_lsr_script(std::vector<std::uint32_t> values, std::uint32_t then = lsr_idle);

    // A load of `size` bytes at `offset` in the register window, made by the
    // instruction at `pc`. A modelled one takes the next script value and logs it.
    Reply load(std::uint32_t offset, unsigned size, std::uint32_t pc);
    // A store of `size` bytes of `value` at `offset`, made by the instruction
    // at `pc`. A modelled one captures the word, sends its low byte and logs it.
    Reply store(std::uint32_t offset, unsigned size, std::uint32_t value, std::uint32_t pc);

    // Bits 7..0 of each word stored to the THR, in order.
    const std::string& console() const { return console_; }
    // Each word stored to the THR, exactly as stored.
    const std::vector<std::uint32_t>& thr_words() const { return thr_words_; }
    // Every LSR load and THR store, in order.
    const std::vector<UartAccess>& log() const { return log_; }
    // Called with each byte as it is sent.
    void on_console(std::function<void(std::uint8_t)> sink) { console_sink_ = std::move(sink); }

private:
    std::vector<std::uint32_t> lsr_values_;
    std::size_t lsr_next_ = 0;
    std::uint32_t lsr_then_ = lsr_idle;
    std::string console_;
    std::vector<std::uint32_t> thr_words_;
    std::vector<UartAccess> log_;
    std::function<void(std::uint8_t)> console_sink_;
};

} // namespace marlune::board
