# Where the host build finds what the target configuration makes: the one
# place that knows the target build tree's layout.
set(MARLUNE_TARGET_DIR ${CMAKE_BINARY_DIR}/target)

# The loader archive and its link description, which the image builder links.
set(MARLUNE_LOADER_DIR ${MARLUNE_TARGET_DIR}/boot)
set(MARLUNE_LOADER_ARCHIVE ${MARLUNE_LOADER_DIR}/libmarlune_loader.a)
set(MARLUNE_LOADER_SCRIPT ${MARLUNE_LOADER_DIR}/loader.ld)

# The demo kernel as the boot firmware loads it, and the target code from
# which the reference kernel's padding is drawn.
set(MARLUNE_DEMO_KERNEL_ELF ${MARLUNE_TARGET_DIR}/demo/demo-kernel.elf)
set(MARLUNE_DEMO_CODE_BIN ${MARLUNE_TARGET_DIR}/demo/demo-code.bin)

# Target programs of the host tests.
set(MARLUNE_BOARD_TEST_PROGRAMS_DIR ${MARLUNE_TARGET_DIR}/tests/target/board)
set(MARLUNE_CONSOLE_TEST_PROGRAM ${MARLUNE_TARGET_DIR}/tests/target/console/console_target.elf)
