/*
 * Entry of the demo kernel, at its first byte.
 *
 * The first two words branch over the header word that follows them: the
 * image length, which the link fills with the unpadded length and the
 * padding tool rewrites. The routine takes nothing from the caller but
 * a0 to a3, which pass straight on as demo_main's arguments; it sets its
 * own stack pointer because the caller's sp means nothing here.
 */
#include "demo/demo_constants.h"

        .set    noreorder

        .section .text.entry, "ax", @progbits
        .globl  _start
        .type   _start, @function
        .ent    _start
_start:
        b       1f
        nop

        .org    MARLUNE_DEMO_LENGTH_OFFSET
        .globl  demo_image_length
        .type   demo_image_length, @object
demo_image_length:
        .word   __demo_image_end - _start
        .size   demo_image_length, 4

1:      li      $sp, MARLUNE_DEMO_STACK_TOP - MARLUNE_ARG_SAVE_AREA
        j       demo_main
        nop
        .end    _start
        .size   _start, . - _start
