/*
 * Constants of the demo kernel, shared by its entry routine, its code, the
 * padding tool and the tests. Plain preprocessor text, like
 * marlune/constants.h, because demo/entry.S reads it too.
 */
#ifndef MARLUNE_DEMO_CONSTANTS_H
#define MARLUNE_DEMO_CONSTANTS_H

#include "marlune/constants.h"

/* Offset of its 32-bit big-endian image-length word, after a branch over the header. */
#define MARLUNE_DEMO_LENGTH_OFFSET 8
/* Its stack grows down from the top of the kernel window, clear of its own
   image (also when padded) and of the loader's copy at the link base. */
#define MARLUNE_DEMO_STACK_TOP MARLUNE_LINK_BASE
/* Size of the padded reference kernel, the benchmarks' payload. */
#define MARLUNE_REFERENCE_KERNEL_SIZE 15882173
/* 32-bit FNV-1a, the demo kernel's image checksum. */
#define MARLUNE_FNV1A_OFFSET_BASIS 0x811C9DC5
#define MARLUNE_FNV1A_PRIME 0x01000193

#endif
