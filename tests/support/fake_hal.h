// Recording stand-in for the loader's device seam in host tests.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake_hal {

enum class Op { read_lsr, write_thr, cache_line };

struct Event {
    Op op;
    std::uint32_t value; // LSR value read, word stored, or line address
    bool operator==(const Event&) const = default;
};

// Thrown by hal_halt() so a test regains control and can see that nothing follows.
struct Halted {};

// Forget all recorded events and any scripted line status values.
void reset();

// Values returned by the next reads of the line status register, in order;
// once they are used up every read returns 0x60 (transmitter idle).
void script_lsr(std::vector<std::uint32_t> values);

const std::vector<Event>& events();
// Bits 7..0 of every word stored into the transmit holding register.
std::string sent();
// Every word stored into the transmit holding register.
std::vector<std::uint32_t> thr_words();
// Line addresses handed to the cache maintenance, in order.
std::vector<std::uint32_t> cache_lines();
int halts();

} // namespace fake_hal
