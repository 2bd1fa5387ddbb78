// util.h - small helpers shared by the parts of kumcat-scan: messages on
// stderr, whole-file reads, number parsing and printable renderings of names.
#ifndef KUMCAT_SCAN_UTIL_H
#define KUMCAT_SCAN_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kscan {

// Exit statuses of the program. A scan that ran and failed exits with
// kExitScanBase + |code| of the library's result code.
enum ExitStatus {
  kExitOk = 0,
  kExitInternal = 1,
  kExitUsage = 2,
  kExitInput = 3,
  kExitVault = 4,
  kExitSetup = 5,
  kExitScanBase = 20,
  kExitInterrupted = 130,
};

// "kumcat-scan: <text>" on stderr, one line.
void say_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "kumcat-scan: <text>" on stderr for --verbose notes.
void say_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads a whole file of at most `limit` bytes. On failure returns false with
// a reason (strerror text, or that the file is too large).
bool read_file(const std::string& path, std::string* out, std::string* why, size_t limit);

// Strict decimal parsing: the whole text must be a number inside [lo, hi].
bool parse_int(const std::string& text, long long lo, long long hi, long long* out);
// Seconds, integer or decimal ("2", "0.5"), inside (0, hi]; returns milliseconds.
bool parse_seconds_ms(const std::string& text, double hi, long* out_ms);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(const std::string& bytes);

// A rendering of bytes that is safe to print on a terminal: printable ASCII
// and well-formed UTF-8 pass, everything else becomes \xNN.
std::string printable(const std::string& bytes);

// A JSON string literal of the bytes: quote, backslash and control
// characters escaped, everything else as it is.
std::string json_quote(const std::string& bytes);

// Replaces the value after every "password=" (up to '&' or the end) by "***".
std::string mask_credentials(const std::string& text);

}  // namespace kscan

#endif
