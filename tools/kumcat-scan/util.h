// util.h - small helpers shared by the parts of kumcat-scan: messages on
// stderr, whole-file reads, number parsing and printable renderings of names.
#ifndef KUMCAT_SCAN_UTIL_H
#define KUMCAT_SCAN_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  kExitFileErrors = 6,  // the scan completed, and some files ended in ERROR
  kExitUnreadable = 7,  // the scan completed, and folders that could not be read were skipped
  kExitScanBase = 20,
  kExitInterrupted = 130,
};

// The longest message text; a longer one loses its middle (marked " [...] ").
constexpr size_t kLineMax = 2047;

// Messages on stderr, each one line "kumcat-scan: <text>". Errors always
// show. Warnings ("warning: <text>") are kept for the --json document and
// show unless --quiet; record warnings (records that collide or were not
// stored) show even then. Notes are plain information, hidden by --quiet.
void say_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say_record_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_quiet(bool quiet);
// "kumcat-scan: <text>" on stderr with --verbose only.
void say_verbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_verbose(bool verbose);
// Every warning said so far, in order.
const std::vector<std::string>& warnings_said();

// Reads a whole file of at most `limit` bytes; "-" reads standard input. On
// failure returns false with a reason (strerror text, or that the file is
// too large).
bool read_file(const std::string& path, std::string* out, std::string* why, size_t limit);

// Strict decimal parsing: the whole text must be a number inside [lo, hi].
bool parse_int(const std::string& text, long long lo, long long hi, long long* out);
// Seconds, integer or decimal ("2", "0.5"), inside (0, hi]; returns milliseconds.
bool parse_seconds_ms(const std::string& text, double hi, long* out_ms);

// Whether the bytes are well-formed UTF-8.
bool valid_utf8(const std::string& bytes);

// A rendering of bytes that is safe to print on a terminal, the library's
// own (ku_printable): printable ASCII and well-formed UTF-8 pass, a
// backslash is doubled, and everything else becomes \xNN for each byte:
// control characters (C0, DEL and the C1 range U+0080..U+009F), characters
// that reorder or break lines (U+2028, U+2029 and the bidirectional
// controls, as ku_unsafe_to_show names them) and bytes that are not UTF-8.
std::string printable(const std::string& bytes);

// The bytes that printable() rendered: "\\" is a backslash and "\xNN" the
// byte NN; any other backslash stands for itself, so a name typed as it is
// also reads back (unless it holds one of those two sequences).
std::string unprintable(const std::string& text);

// Whether text is an IMDb title id: "tt" followed by 7 to 10 digits.
bool is_imdb_id(const std::string& text);

// A JSON string literal of the bytes: quote, backslash and control
// characters escaped, and the well-formed characters printable() escapes for
// a terminal (C1 controls, line separators, bidirectional controls) as
// \uXXXX; bytes that are not UTF-8 replaced by U+FFFD, everything else as
// it is.
std::string json_quote(const std::string& bytes);

// A JSON text with those same characters written as \uXXXX (they only occur
// inside strings of valid JSON, so the document reads the same).
std::string json_safe(const std::string& json);

// Replaces the value after every "password=" (up to '&' or the end) by "***".
std::string mask_credentials(const std::string& text);

}  // namespace kscan

#endif
