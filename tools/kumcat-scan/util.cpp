/*
 * Turns formatted messages into bounded lines on stderr, and reads, checks and re-renders text for
 * the rest of the program. The message functions share vformat(), which caps the length, and
 * differ in which flag can silence them and whether the line is also kept in g_warnings. The
 * parsers reject bad text by returning false and write their result only on success. The text
 * functions walk raw bytes and leave it to the library to say where a UTF-8 character ends and
 * which characters are unsafe to show.
 */
#include "util.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ku_toolkit.h"

namespace kscan {

namespace {

bool g_quiet = false;
bool g_verbose = false;
// Holds the warning lines as shortened by vformat(), without the "kumcat-scan: warning: " prefix.
std::vector<std::string> g_warnings;

// Whether a cut at s[i] would split a UTF-8 sequence or a "\xNN" escape of
// printable()'s.
bool inside_char(const std::string& s, size_t i) {
  if (i >= s.size()) return false;
  if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) return true;
  // An escape is four bytes, so a cut falls inside one when its backslash lies one to three bytes
  // back. A cut right before the backslash is fine.
  for (size_t k = 1; k <= 3 && k <= i; k++)
    if (s[i - k] == '\\' && s.compare(i - k, 2, "\\x") == 0) return true;
  return false;
}

// A message line of at most kLineMax bytes. A longer one loses its middle,
// not its end: the reason a message gives follows the names it is about.
std::string vformat(const char* fmt, va_list ap) {
  va_list again;
  // The first vsnprintf() uses up ap, so the second pass for a long message needs its own copy.
  va_copy(again, ap);
  char small[kLineMax + 1];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  std::string line;
  if (n < 0) {
    line = small;
  } else if (static_cast<size_t>(n) <= kLineMax) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    // One extra byte gives vsnprintf() room for its terminating zero; the resize after it drops
    // that byte again.
    line.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&line[0], line.size(), fmt, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  if (line.size() <= kLineMax) return line;
  static const char kCut[] = " [...] ";
  const size_t room = kLineMax - (sizeof kCut - 1);
  // The marker takes 7 of the 2047 bytes, leaving 2040. For a 3000-byte line head is 1020 and tail
  // is 1980, so 1020 bytes remain on each side. The loops below move head down and tail up, which
  // can only shorten the result, so the limit still holds.
  size_t head = room / 2, tail = line.size() - (room - head);
  while (head > 0 && inside_char(line, head)) head--;
  while (tail < line.size() && inside_char(line, tail)) tail++;
  return line.substr(0, head) + kCut + line.substr(tail);
}

}  // namespace

void set_quiet(bool quiet) { g_quiet = quiet; }
void set_verbose(bool verbose) { g_verbose = verbose; }

void say_verbose(const char* fmt, ...) {
  if (!g_verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  fprintf(stderr, "kumcat-scan: %s\n", line.c_str());
}

// This is the live list, not a copy: a later warning may reallocate it, so iterators into it must
// not be kept across one.
const std::vector<std::string>& warnings_said() { return g_warnings; }

void say_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  fprintf(stderr, "kumcat-scan: %s\n", line.c_str());
}

void say_note(const char* fmt, ...) {
  if (g_quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  fprintf(stderr, "kumcat-scan: %s\n", line.c_str());
}

void say_warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  // Recorded before the quiet check, so --quiet hides the line without losing it from the list.
  g_warnings.push_back(line);
  if (!g_quiet) fprintf(stderr, "kumcat-scan: warning: %s\n", line.c_str());
}

void say_record_warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  g_warnings.push_back(line);
  fprintf(stderr, "kumcat-scan: warning: %s\n", line.c_str());
}

bool read_file(const std::string& path, std::string* out, std::string* why, size_t limit) {
  const bool stdin_ = path == "-";
  FILE* f = stdin_ ? stdin : fopen(path.c_str(), "rb");
  if (!f) {
    *why = strerror(errno);
    return false;
  }
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    // Checked before appending, so *out never grows past limit; a file of exactly limit bytes is
    // accepted.
    if (out->size() + n > limit) {
      if (!stdin_) fclose(f);
      out->clear();
      *why = "the file is larger than " + std::to_string(limit >> 20 ? limit >> 20 : limit) +
             (limit >> 20 ? " MiB" : " bytes");
      return false;
    }
    out->append(buf, n);
  }
  bool bad = ferror(f) != 0;
  // Saved before fclose(), which may change errno.
  int err = errno;
  if (!stdin_) fclose(f);
  if (bad) {
    *why = strerror(err ? err : EIO);
    return false;
  }
  return true;
}

bool parse_int(const std::string& text, long long lo, long long hi, long long* out) {
  if (text.empty()) return false;
  size_t i = 0;
  // One sign is skipped here and the rest must be digits. This turns away the leading spaces that
  // strtoll() would accept: "+5" passes, " 5" and "-" do not.
  if (text[0] == '-' || text[0] == '+') i = 1;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); k++)
    if (text[k] < '0' || text[k] > '9') return false;
  // strtoll() does not reset errno on success, so an old ERANGE would look like an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_seconds_ms(const std::string& text, double hi, long* out_ms) {
  if (text.empty()) return false;
  // Restricting the characters first keeps out forms strtod() also takes, such as "1e3", "inf",
  // "0x10" and signs. "1.2.3" gets through here but fails below, where strtod() stops at the
  // second dot.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > hi) return false;
  // Rounds to the nearest millisecond, with a floor of 1 so that a positive time never becomes
  // zero: "0.0004" gives 0.4, rounds to 0 and is returned as 1.
  long ms = static_cast<long>(std::llround(v * 1000.0));
  *out_ms = ms < 1 ? 1 : ms;
  return true;
}

// Length of the well-formed UTF-8 character at s[i], or 0, by the library's
// own rule. The bytes of a std::string end with a zero byte, which ends a
// character cut short at the end of the text as it ends one cut short
// inside it.
static size_t utf8_seq(const std::string& s, size_t i) {
  return ku_utf8_char_len(reinterpret_cast<const unsigned char*>(s.c_str()) + i);
}

bool valid_utf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = utf8_seq(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string printable(const std::string& bytes) {
  // The library's rendering; a byte becomes at most four ("\xNN").
  if (bytes.size() > (std::string().max_size() - 1) / 4) throw std::length_error("text too long to show");
  // The size check above keeps this multiplication from wrapping; the extra byte is room for a
  // terminating zero.
  std::string out(bytes.size() * 4 + 1, '\0');
  out.resize(ku_printable(&out[0], out.size(), bytes.data(), bytes.size()));
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unprintable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // The doubled backslash must be tested first: in \\x41 the pair becomes one backslash and x41
    // stays text, while a lone \x41 becomes "A". An incomplete escape such as \x4 is copied
    // unchanged.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
               hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_imdb_id(const std::string& text) {
  if (text.size() < 9 || text.size() > 12 || text.compare(0, 2, "tt") != 0) return false;
  for (size_t i = 2; i < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

std::string mask_credentials(const std::string& text) {
  static const char kKey[] = "password=";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(kKey, pos);
    if (at == std::string::npos) break;
    size_t v = at + sizeof kKey - 1;
    out.append(text, pos, v - pos);
    // The value also ends at whitespace or a quote, so text after it survives: "password=xyz&b=1"
    // has v = 9 and end = 12 and becomes "password=***&b=1". An empty value gets no stars.
    size_t end = text.find_first_of("& \t\r\n'\"", v);
    if (end == std::string::npos) end = text.size();
    if (end > v) out += "***";
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The code point of the well-formed character at s[i] (n bytes) when it is
// one the library's rendering escapes, else 0 (U+0000 is never one).
static uint32_t unsafe_at(const std::string& s, size_t i, size_t n) {
  const uint32_t cp = ku_utf8_code_point(reinterpret_cast<const unsigned char*>(s.data()) + i, n);
  return ku_unsafe_to_show(cp) ? cp : 0;
}

// "\uXXXX" for cp (a surrogate pair above U+FFFF).
static void append_u_escape(std::string* out, uint32_t cp) {
  char esc[16];
  if (cp > 0xFFFF)
    snprintf(esc, sizeof esc, "\\u%04x\\u%04x", 0xD800u + ((cp - 0x10000) >> 10), 0xDC00u + ((cp - 0x10000) & 0x3FF));
  else
    snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
  *out += esc;
}

std::string json_safe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); i++) {
    // ASCII and malformed bytes get n = 0 and are copied unchanged, so quotes and existing escapes
    // of the document stay intact.
    size_t n = static_cast<unsigned char>(json[i]) >= 0x80 ? utf8_seq(json, i) : 0;
    if (uint32_t cp = n ? unsafe_at(json, i, n) : 0) {
      append_u_escape(&out, cp);
      i += n - 1;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string json_quote(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      size_t n = utf8_seq(bytes, i);
      if (uint32_t cp = n ? unsafe_at(bytes, i, n) : 0) {
        append_u_escape(&out, cp);
        i += n - 1;
      } else if (n) {
        out.append(bytes, i, n);
        i += n - 1;
      } else {
        // Only one byte is consumed, so each malformed byte gets its own replacement and decoding
        // resumes at the next one.
        out += "\xEF\xBF\xBD";  // U+FFFD
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kscan
