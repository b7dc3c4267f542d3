// The emulator's callbacks into the board. Each stands aside while the
// board's own boot ROM code runs.
#pragma once

#include <cstdint>

#include <unicorn/unicorn.h>

namespace marlune::board {

class Board;

struct Hooks {
    // Each translated block, before it runs: hand-off, halt and budget
    // stops, instruction counts, and the running block for attribution.
    static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* board);
    // Each instruction inside a trace range: records cache and sync.
    static void code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* board);
    // Every store, once a forbidden range exists: records those that touch one.
    static void store(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                      void* board);
    // An access to unmapped or protected memory: a fault stop.
    static bool bad_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                           std::int64_t value, void* board);
    // A CPU exception: a fault stop at the instruction that raised it.
    static void exception(uc_engine* uc, std::uint32_t number, void* board);
    // Loads and stores in the UART's register window, passed to the UART model.
    static std::uint64_t uart_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* board);
    static void uart_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* board);

    // The pc of the UART access now made: the k-th of the running block.
    static std::uint32_t uart_access_pc(Board& b, uc_engine* uc, bool store, std::uint64_t offset,
                                        unsigned size);
};

} // namespace marlune::board
