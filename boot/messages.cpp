// The boot path's message strings, each starting on a 4-byte boundary of the
// read-only data. One copy of the halt line serves both halts.
#include "boot/messages.h"

#include "marlune/constants.h"

#define BOOT_MESSAGE alignas(MARLUNE_RODATA_ALIGN) const char

extern "C" {
BOOT_MESSAGE boot_msg_banner[] = "\n\nMarlune kernel loader for AR7XXX/AR9XXX\n";
BOOT_MESSAGE boot_msg_notice[] = "Copyright (C) 2026 The Marlune developers\n";
BOOT_MESSAGE boot_msg_bad_properties[] = "Incorrect LZMA stream properties!\n";
BOOT_MESSAGE boot_msg_halted[] = "\nSystem halted!\n";
BOOT_MESSAGE boot_msg_decompressing[] = "Decompressing kernel... ";
BOOT_MESSAGE boot_msg_done[] = "done!\n";
BOOT_MESSAGE boot_msg_failed[] = "failed, ";
BOOT_MESSAGE boot_msg_data_error[] = "data error!\n";
BOOT_MESSAGE boot_msg_starting[] = "Starting kernel at %08x...\n\n";
}
