/*
 * Implements the loader's hal_ functions for host tests by logging calls in globals. UART reads,
 * transmit stores and cache lines go into one event list in call order, and the query functions
 * pick their answers out of it. The globals outlive a test, so reset() belongs at its start,
 * before script_lsr(), whose values it would discard.
 */
#include "fake_hal.h"

#include "hal/hal.h"

namespace fake_hal {
namespace {
std::vector<Event> g_events;
std::deque<std::uint32_t> g_lsr;
int g_halts = 0;
} // namespace

void reset()
{
    g_events.clear();
    g_lsr.clear();
    g_halts = 0;
}

void script_lsr(std::vector<std::uint32_t> values) { g_lsr.assign(values.begin(), values.end()); }

const std::vector<Event>& events() { return g_events; }

std::string sent()
{
    std::string s;
    for (const Event& e : g_events)
        if (e.op == Op::write_thr)
            s.push_back(static_cast<char>(e.value & 0xFF));
    return s;
}

std::vector<std::uint32_t> thr_words()
{
    std::vector<std::uint32_t> w;
    for (const Event& e : g_events)
        if (e.op == Op::write_thr)
            w.push_back(e.value);
    return w;
}

std::vector<std::uint32_t> cache_lines()
{
    std::vector<std::uint32_t> w;
    for (const Event& e : g_events)
        if (e.op == Op::cache_line)
            w.push_back(e.value);
    return w;
}

int halts() { return g_halts; }

} // namespace fake_hal

std::uint32_t hal_uart_read_lsr()
{
    std::uint32_t v = 0x60;
    if (!fake_hal::g_lsr.empty()) {
        v = fake_hal::g_lsr.front();
        fake_hal::g_lsr.pop_front();
    }
    fake_hal::g_events.push_back({fake_hal::Op::read_lsr, v});
    return v;
}

void hal_uart_write_thr(std::uint32_t word) { fake_hal::g_events.push_back({fake_hal::Op::write_thr, word}); }

void hal_cache_flush_line(std::uint32_t addr)
{
    fake_hal::g_events.push_back({fake_hal::Op::cache_line, addr});
}

void hal_halt()
{
    // Counted before the throw, which leaves at once; a halt does not appear in the event list.
    ++fake_hal::g_halts;
    throw fake_hal::Halted{};
}
