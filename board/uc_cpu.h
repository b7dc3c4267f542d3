// The CPU view of a Unicorn MIPS engine, and the engine's register ids.
#pragma once

#include <unicorn/unicorn.h>

#include "board/cpu_view.h"

namespace marlune::board {

// The Unicorn id of register number `number`: 0 to 31, or Board::reg_hi or Board::reg_lo.
int uc_reg_id(unsigned number);

class UcCpu final : public CpuView {
public:
    explicit UcCpu(uc_engine* uc) : uc_(uc) {}

    // Reads memory at the physical address that cpu_physical() gives.
    std::optional<std::uint32_t> fetch(std::uint32_t vaddr) const override;
    std::uint32_t gpr(unsigned n) const override;
    void snapshot(std::uint32_t out[snapshot_registers]) const override;
    std::uint32_t pc() const override;
    std::uint32_t status() const override;

private:
    uc_engine* uc_;
};

} // namespace marlune::board
