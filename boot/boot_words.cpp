#include "boot/boot_words.h"

// Placed first in the BSS by the loader's link description.
__attribute__((section(".bss.boot_words"))) BootWords boot_words;
