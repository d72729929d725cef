// What tvk prints on standard error and for -h and -V. Every message is one
// English line, "tvk: NAME: reason", on standard error.
#pragma once

namespace tvk {

// -q given this many times: 1 drops warnings, 2 drops errors too.
void set_quiet(int level);

// Called before any message is printed (the progress line erases itself).
void set_before_message(void (*hook)());

// "tvk: " + the formatted text + a new line, unless -qq.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, unless -q.
void say_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of its own (no "tvk: "), for -v; always printed.
void say_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name a file has in messages: standard input and output are named so.
const char* shown_name(const char* operand);

void print_help();
void print_version();

}  // namespace tvk
