# Cross toolchain for the loader: MIPS32 release 2, big-endian, bare metal.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

include(${CMAKE_CURRENT_LIST_DIR}/cross-prefix.cmake)
set(CMAKE_C_COMPILER "${MARLUNE_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${MARLUNE_CROSS_PREFIX}g++")
set(CMAKE_ASM_COMPILER "${MARLUNE_CROSS_PREFIX}gcc")
set(CMAKE_AR "${MARLUNE_CROSS_PREFIX}ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${MARLUNE_CROSS_PREFIX}ranlib" CACHE FILEPATH "")
set(CMAKE_OBJCOPY "${MARLUNE_CROSS_PREFIX}objcopy" CACHE FILEPATH "")
set(CMAKE_LINKER "${MARLUNE_CROSS_PREFIX}ld" CACHE FILEPATH "")

# Nothing is linked with a C library; the try-compile checks build a static library only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(MARLUNE_TARGET_ARCH_FLAGS "-march=mips32r2 -mtune=74kc -EB -fno-pic -mno-abicalls -G0")
set(MARLUNE_TARGET_COMMON_FLAGS "${MARLUNE_TARGET_ARCH_FLAGS} -ffreestanding -fno-builtin -ffunction-sections -fdata-sections -fno-jump-tables -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector")
set(CMAKE_C_FLAGS_INIT "${MARLUNE_TARGET_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${MARLUNE_TARGET_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${MARLUNE_TARGET_ARCH_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
