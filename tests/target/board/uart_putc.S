/* Sends the four bytes at `text` as a console driver does: each byte loaded
   with its sign (lb), the line status polled for an empty holding register
   before and after each 32-bit store to the THR. Then halts. */
#include "marlune/constants.h"

        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        li      $t0, MARLUNE_UART_BASE
        la      $t1, text
        li      $t2, 4
next:
        lb      $t3, 0($t1)
        .globl  wait_before
wait_before:
        lw      $t4, MARLUNE_UART_LSR($t0)
        andi    $t4, $t4, MARLUNE_UART_LSR_THRE
        beqz    $t4, wait_before
        nop
        .globl  wait_before_end
wait_before_end:
        sw      $t3, MARLUNE_UART_THR($t0)
wait_after:
        lw      $t4, MARLUNE_UART_LSR($t0)
        andi    $t4, $t4, MARLUNE_UART_LSR_THRE
        beqz    $t4, wait_after
        nop
        addiu   $t1, $t1, 1
        addiu   $t2, $t2, -1
        bnez    $t2, next
        nop
        .globl  halt
halt:
        b       halt
        nop

        .section .rodata
text:
        .byte   0x41, 0x80, 0xFF, 0x0A
