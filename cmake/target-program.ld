/* Generic link description for small bare-metal target programs (test
   programs, the demo kernel): one loadable segment, entry at _start. */
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = DEFINED(__program_origin) ? __program_origin : 0x80060000;
  __program_start = .;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.* .sdata .sdata.*)
  }
  .bss (NOLOAD) : ALIGN(4) {
    *(.bss .bss.* .sbss .sbss.* COMMON)
  }
  . = ALIGN(4);
  __program_end = .;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*)
    *(.gnu.attributes) *(.eh_frame*) *(.mdebug*)
  }
}
