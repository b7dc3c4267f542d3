/* Stores of each size around a range that the test forbids: a0 is the base
   of the range through KSEG0, a2 the same memory through KSEG1. */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        .globl  below
below:
        sw      $a1, -4($a0)        /* ends right below the range */
        .globl  word_in
word_in:
        sw      $a1, 0($a0)
        .globl  half_in
half_in:
        sh      $a1, 6($a0)
        .globl  byte_in
byte_in:
        sb      $a1, 15($a0)        /* the range's last byte */
        .globl  above
above:
        sw      $a1, 16($a0)        /* starts right above the range */
        .globl  alias_in
alias_in:
        sw      $a1, 8($a2)
        b       .
        nop
