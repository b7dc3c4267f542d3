// Console calls for the board test. Each call's text is fixed in
// tests/console/board_test.cpp; keep the two in step.
#include "console/console.h"
#include "hal/hal.h"

extern "C" [[noreturn]] void console_target_main()
{
    console_printf("console on the board\n");
    // Five argument words: a1 to a3, then two from the caller's stack.
    console_printf("[%d|%u|%5d|%-5d|%05d]\n", -42, -1, 42, 42, -42);
    console_printf("[%08x|%X|%b|%o|%D]\n", 0x80060000u, 0xBEEFu, 5u, 511u, -2147483647 - 1);
    // Bytes from 0x80 up are stored sign-widened.
    console_printf("[%c%c%c|%3c|%-3c]\n", 0x80, 0xFF, 0x141, 'A', 'B');
    console_printf("[%s|%8s|%-8s|%s]\n", "hello", "hi", "hi", "%d");
    // Conversions without an argument word leave it to the next one.
    console_printf("[%q%%%y%d|%lld|%l-05.3d]\r\n", 9, -3);
    console_printf("[%c|%2c|%-2c]\n", 0, 0, 0);
    // Over the print limit: "[" and the fatal message, then the engine halts.
    console_printf("[%257d]", 1);
    console_printf("not reached\n");
    hal_halt();
}
