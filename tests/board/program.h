// Access to the board's test programs (tests/target/board).
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/elf.h"

namespace marlune::board {

// Readable values in test failure messages.
inline void PrintTo(const UartAccess& a, std::ostream* os)
{
    *os << (a.store ? "store " : "load ") << std::hex << "0x" << a.value << " at pc 0x" << a.pc << std::dec;
}

// The stream is set back to decimal at the end, so that numbers printed later are not in hex.
inline void PrintTo(const TraceEvent& e, std::ostream* os)
{
    *os << (e.kind == TraceEvent::Kind::cache ? "cache " : "sync ") << std::hex << "0x" << e.op << ", 0x"
        << e.address << " at pc 0x" << e.pc << std::dec;
}

// The size is printed before the switch to hex, so it stays decimal.
inline void PrintTo(const ForbiddenStore& s, std::ostream* os)
{
    *os << s.size << " bytes at 0x" << std::hex << s.address << " from pc 0x" << s.pc << std::dec;
}

inline void PrintTo(const Stop& s, std::ostream* os) { *os << describe(s); }

} // namespace marlune::board

namespace marlune::board::testing {

// The name "cp0" gives the file board_cp0.elf in the directory that the MARLUNE_BOARD_PROGRAMS
// macro names.
inline std::string program_path(std::string_view name)
{
    return std::string(MARLUNE_BOARD_PROGRAMS) + "/board_" + std::string(name) + ".elf";
}

// One program's ELF file, with its symbols.
struct Program {
    explicit Program(std::string_view name) : bytes(read_file(program_path(name))) {}

    // Throws for an unknown name, so a misspelt symbol ends the test with that name instead of
    // starting a run at a wrong address.
    std::uint32_t sym(std::string_view name) const
    {
        const auto v = elf_symbol(bytes, name);
        if (!v)
            throw std::runtime_error("no symbol " + std::string(name));
        return *v;
    }

    // The bytes of its one loadable segment.
    std::vector<std::uint8_t> segment() const
    {
        // Holds only the bytes stored in the file. The zeros that fill the segment up to its memsz
        // are not included.
        const auto data = parse_elf(bytes).segments.at(0).data;
        return {data.begin(), data.end()};
    }

    std::vector<std::uint8_t> bytes;
};

// The offset 0xFFFF is -1 word, counted from the delay slot, so the branch targets itself. A
// nop_word must follow it to fill the delay slot.
constexpr std::uint32_t halt_loop_word = 0x1000FFFF; // b .
constexpr std::uint32_t nop_word = 0;

} // namespace marlune::board::testing
