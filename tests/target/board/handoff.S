/* Linked at the link base: puts a halt loop at the kernel load address and
   jumps there, as the loader's hand-off does (a plain jump through t9). */
#include "marlune/constants.h"

        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        li      $t9, MARLUNE_KERNEL_LOAD_ADDR
        li      $t0, 0x1000FFFF     /* b . */
        sw      $t0, 0($t9)
        sw      $zero, 4($t9)       /* nop in its delay slot */
        jr      $t9
        nop
