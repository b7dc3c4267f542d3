/* Failing instructions, one per entry point. The test sets t0; every entry
   runs one harmless instruction first, so the failing one (at NAME_at) lies
   inside its block, not at its start. */
        .set    noreorder
        .set    noat
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        b       .
        nop

#define CASE(name, ...)   \
        .globl  name;      \
name:                      \
        addiu   $t3, $t3, 1; \
        .globl  name##_at; \
name##_at:                 \
        __VA_ARGS__;              \
        nop;               \
        b       .;         \
        nop

        CASE(load_unmapped, lw $t1, 0($t0))
        CASE(store_unmapped, sw $t1, 0($t0))
        CASE(load_unaligned, lw $t1, 2($t0))
        CASE(store_unaligned, sh $t1, 1($t0))
        CASE(store_rom, sw $t1, 0($t0))
        CASE(syscall_insn, syscall)
        CASE(break_insn, break)
        CASE(reserved_insn, .word 0xFC000000)
        CASE(trap_insn, teq $zero, $zero)

        /* Two loads with one base: the first is fine, the second is not. */
        .globl  load_after_load
load_after_load:
        lw      $t2, 0($t0)
        .globl  load_after_load_at
load_after_load_at:
        lw      $t1, 2($t0)
        b       .
        nop

        .globl  fetch_jump
fetch_jump:
        jr      $t0
        nop
