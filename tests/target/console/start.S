/* Entry of the console test program: a stack of its own, then the calls. */
#include "marlune/constants.h"

        .section .text.entry, "ax", @progbits
        .set    noreorder
        .globl  _start
        .ent    _start
_start:
        la      $sp, console_stack + MARLUNE_STACK_SIZE - MARLUNE_ARG_SAVE_AREA
        jal     console_target_main
        nop
1:      b       1b
        nop
        .end    _start

        .section .bss.console_stack, "aw", @nobits
        .balign 8
console_stack:
        .space  MARLUNE_STACK_SIZE
