/* UART accesses other than 32-bit THR stores and LSR loads, one per entry
   point. The test sets t0 to the UART base; each entry's first instruction
   is the bad access. */
#include "marlune/constants.h"

        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        b       .
        nop

#define CASE(name, ...) \
        .globl  name;    \
name:                    \
        __VA_ARGS__;            \
        b       .;       \
        nop

        CASE(byte_store_thr, sb $zero, MARLUNE_UART_THR($t0))
        CASE(half_store_thr, sh $zero, MARLUNE_UART_THR($t0))
        CASE(byte_load_lsr, lbu $t1, MARLUNE_UART_LSR + 3($t0))
        CASE(half_load_lsr, lhu $t1, MARLUNE_UART_LSR + 2($t0))
        CASE(word_load_thr, lw $t1, MARLUNE_UART_THR($t0))
        CASE(word_store_lsr, sw $zero, MARLUNE_UART_LSR($t0))
        CASE(word_load_ier, lw $t1, 0x04($t0))
        CASE(word_store_lcr, sw $zero, 0x0C($t0))
