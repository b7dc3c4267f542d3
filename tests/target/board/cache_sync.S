/* Hit_Writeback_Inv_D then Hit_Invalidate_I on one line, then sync. */
#include "marlune/constants.h"

        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        li      $t0, 0x80100000
        .globl  first_cache
first_cache:
        cache   MARLUNE_CACHE_HIT_WB_INV_D, 0x20($t0)
        .globl  second_cache
second_cache:
        cache   MARLUNE_CACHE_HIT_INV_I, 0x20($t0)
        .globl  the_sync
the_sync:
        sync
        .globl  after_sync
after_sync:
        cache   MARLUNE_CACHE_HIT_WB_INV_D, -0x20($t0)
        .globl  halt
halt:
        b       halt
        nop
        .globl  program_end
program_end:
