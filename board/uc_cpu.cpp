/*
 * Answers each query by reading the live Unicorn engine, so no CPU state is kept between calls.
 */
#include "board/uc_cpu.h"

#include <array>

#include "board/address_map.h"
#include "board/board.h"
#include "tools/support/host_support.h"

namespace marlune::board {

// Above 31 only Board::reg_hi is tested, so any other number gives LO and callers must pass a
// valid one.
int uc_reg_id(unsigned number)
{
    if (number < 32)
        return UC_MIPS_REG_0 + static_cast<int>(number);
    return number == Board::reg_hi ? UC_MIPS_REG_HI : UC_MIPS_REG_LO;
}

std::optional<std::uint32_t> UcCpu::fetch(std::uint32_t vaddr) const
{
    const auto phys = cpu_physical(vaddr);
    std::uint8_t w[4];
    // Both an untranslatable address and a failed read give nullopt, so w is used only once
    // filled.
    if (!phys || uc_mem_read(uc_, *phys, w, 4) != UC_ERR_OK)
        return std::nullopt;
    return host::load_be32(w);
}

std::uint32_t UcCpu::gpr(unsigned n) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_id(n), &v);
    return v;
}

void UcCpu::snapshot(std::uint32_t out[snapshot_registers]) const
{
    // Built on the first call and reused by later ones.
    static const auto ids = [] {
        std::array<int, snapshot_registers> a{};
        for (unsigned i = 0; i < snapshot_registers; ++i)
            a[i] = uc_reg_id(i);
        return a;
    }();
    // The same index pairs id and destination, so out[i] receives register number i.
    void* ptrs[snapshot_registers];
    for (unsigned i = 0; i < snapshot_registers; ++i)
        ptrs[i] = &out[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs, snapshot_registers);
}

std::uint32_t UcCpu::pc() const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_PC, &v);
    return v;
}

std::uint32_t UcCpu::status() const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v);
    return v;
}

} // namespace marlune::board
