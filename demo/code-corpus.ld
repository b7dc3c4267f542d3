/* Relocatable link that gathers the code of the target objects into one
   .text section: real MIPS code for the padding of the reference kernel. */
SECTIONS
{
  .text : {
    *(.text.entry)
    *(.text .text.*)
  }
}
