# Prefix of the MIPS cross tools: the one setting that both configurations
# read (the host build for objcopy and the image builder's default, the
# toolchain file for the target compilers).
set(MARLUNE_CROSS_PREFIX "mips-linux-gnu-" CACHE STRING "Prefix of the MIPS cross tools")

# The MIPS big-endian shared libraries that the cross compiler's packages
# install: real target code and data, a kernel-like payload for comparing
# the image builder's encoder with lzma_alone.
set(MARLUNE_CROSS_LIB_DIR "/usr/mips-linux-gnu/lib" CACHE PATH "MIPS big-endian libraries of the cross toolchain")
