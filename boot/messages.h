// Every text that the boot path prints, each one console_printf format.
#pragma once

extern "C" {
extern const char boot_msg_banner[];
extern const char boot_msg_notice[];
extern const char boot_msg_bad_properties[];
extern const char boot_msg_halted[];
extern const char boot_msg_decompressing[];
extern const char boot_msg_done[];
extern const char boot_msg_failed[];
extern const char boot_msg_data_error[];
extern const char boot_msg_starting[];
}
