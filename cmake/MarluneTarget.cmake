# Helpers for the target configuration.

set(MARLUNE_TARGET_PROGRAM_LD ${CMAKE_CURRENT_LIST_DIR}/target-program.ld)

# marlune_add_target_program(NAME SOURCES src... [LIBRARIES lib...] [ORIGIN addr] [LINKER_SCRIPT file])
# Links a bare-metal MIPS program NAME.elf. Without LINKER_SCRIPT it uses the
# generic program script: entry symbol _start in section .text.entry, linked
# at ORIGIN (default: the kernel load address).
function(marlune_add_target_program name)
  cmake_parse_arguments(P "" "ORIGIN;LINKER_SCRIPT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT P_LINKER_SCRIPT)
    set(P_LINKER_SCRIPT ${MARLUNE_TARGET_PROGRAM_LD})
  endif()
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${P_LINKER_SCRIPT})
  target_include_directories(${name} PRIVATE ${MARLUNE_INCLUDE_DIRS})
  target_link_options(${name} PRIVATE
    -nostdlib -nostartfiles -static
    -Wl,--gc-sections -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none
    -T ${P_LINKER_SCRIPT})
  if(P_ORIGIN)
    target_link_options(${name} PRIVATE -Wl,--defsym=__program_origin=${P_ORIGIN})
  endif()
  if(P_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${P_LIBRARIES})
  endif()
endfunction()
