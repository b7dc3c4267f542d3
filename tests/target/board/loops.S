/* Loops, one per entry point. Only the first two do nothing and halt. */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        b       .
        nop

        .globl  tight_halt
tight_halt:
        b       tight_halt
        nop

        /* A longer block whose instructions leave every register as it was. */
        .globl  wide_halt
wide_halt:
        addu    $t0, $t0, $zero
        or      $t1, $t1, $t1
        nop
        b       wide_halt
        nop

        /* Changes t0 on every round: never a halt. Three instructions a round. */
        .globl  counting_loop
counting_loop:
        addiu   $t0, $t0, 1
        b       counting_loop
        nop

        /* Loads without changing any register: not a halt (a load may poll a device). */
        .globl  load_loop
load_loop:
        lw      $zero, 0($t2)
        b       load_loop
        nop

        /* Stores without changing any register: not a halt. */
        .globl  store_loop
store_loop:
        sw      $zero, 0($t2)
        b       store_loop
        nop
