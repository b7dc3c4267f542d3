/* A plain jump through t9 to the address in a0; no other register changes. */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        move    $t9, $a0
        jr      $t9
        nop
