# Prefix of the MIPS cross tools: the one setting that both configurations
# read (the host build for objcopy and the image builder's default, the
# toolchain file for the target compilers).
set(MARLUNE_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the MIPS cross tools")
