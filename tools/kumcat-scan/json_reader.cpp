/*
 * Reads JSON by recursive descent with one cursor over the caller's text. Given a JValue the Lexer
 * builds the value; given null it checks the same syntax and stores nothing. json_parse starts at
 * value(), while json_count_tree_files starts at tree_node(), which follows "children" itself and
 * hands other members to value(). A failure records its position once, and the false return then
 * unwinds through the callers to the entry point.
 */
#include "json_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kscan {

// Searches in document order, so the first of duplicate keys wins. A value that is not an object
// gives null, which lets callers probe array elements without checking their type first.
const JValue* JValue::get(const char* key) const {
  if (type != Object) return nullptr;
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

const char* JValue::type_name() const {
  switch (type) {
    case Null: return "null";
    case Bool: return "a boolean";
    case Int: return "an integer";
    case Real: return "a number";
    case String: return "a string";
    case Array: return "an array";
    case Object: return "an object";
  }
  return "?";
}

namespace {

// The outermost value has depth 0, so depth 512 is accepted and 513 is refused. This bounds the
// recursion, and so the stack that hostile or broken nesting could use.
constexpr int kMaxDepth = 512;

class Lexer {
 public:
  explicit Lexer(const std::string& t) : t_(t) {}

  // Keeps the first message only, because the innermost failure knows the cause. Returns false so
  // that callers can write "return fail(...)". Columns count bytes here: a two-byte é moves the
  // column by two.
  bool fail(const char* what) {
    if (err_.empty()) {
      size_t line = 1, col = 1;
      for (size_t k = 0; k < pos_ && k < t_.size(); k++) {
        if (t_[k] == '\n') {
          line++;
          col = 1;
        } else {
          col++;
        }
      }
      char buf[160];
      snprintf(buf, sizeof buf, "line %zu, column %zu: %s", line, col, what);
      err_ = buf;
    }
    return false;
  }
  const std::string& error() const { return err_; }

  void ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      pos_++;
  }
  // The byte is widened as unsigned, so 0xFF gives 255 and cannot be mistaken for the -1 that
  // means end of text. White space is consumed even when the caller then takes nothing.
  int peek() {
    ws();
    return pos_ < t_.size() ? static_cast<unsigned char>(t_[pos_]) : -1;
  }
  bool eat(char c) {
    if (peek() == static_cast<unsigned char>(c)) {
      pos_++;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return pos_ == t_.size();
  }
  size_t pos() const { return pos_; }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Expects the cursor just after the 'u'. It moves on only when all four digits are good, so an
  // error points at the first digit.
  bool hex4(unsigned* out) {
    if (pos_ + 4 > t_.size()) return fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; k++) {
      int h = hexval(t_[pos_ + k]);
      if (h < 0) return fail("bad \\u escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  }
  // Appends one code point in one to four bytes; U+20AC becomes E2 82 AC. There is no range check:
  // string() passes no surrogates and nothing above 0x10FFFF.
  static void put_utf8(std::string* s, unsigned cp) {
    if (cp < 0x80) {
      *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *s += static_cast<char>(0xC0 | (cp >> 6));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *s += static_cast<char>(0xE0 | (cp >> 12));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *s += static_cast<char>(0xF0 | (cp >> 18));
      *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads a string token; out may be null to skip it.
  bool string(std::string* out) {
    if (peek() != '"') return fail("expected a string");
    pos_++;
    for (;;) {
      if (pos_ >= t_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        pos_++;
        return true;
      }
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        // Copies a whole stretch of plain bytes at once. Bytes from 0x80 up pass through
        // unchecked, so the result may hold text that is not valid UTF-8.
        size_t run = pos_;
        while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' &&
               static_cast<unsigned char>(t_[run]) >= 0x20)
          run++;
        if (out) out->append(t_, pos_, run - pos_);
        pos_ = run;
        continue;
      }
      pos_++;
      if (pos_ >= t_.size()) return fail("unterminated string");
      char e = t_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (pos_ + 2 > t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u')
              return fail("lone high surrogate");
            pos_ += 2;
            if (!hex4(&lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) put_utf8(out, cp);
          // Goes on with the outer loop, past the append of the one-character escapes below.
          continue;
        }
        default: return fail("bad escape in string");
      }
      if (out) *out += simple;
    }
  }

  // Scans by the JSON grammar first and converts afterwards, so forms that strtod alone would
  // take, such as "1." or hexadecimal, are refused. A leading zero ends the integer part: in "012"
  // the token is "0", and the caller then fails on the "12" left over.
  bool number(JValue* v) {
    size_t start = pos_;
    bool real = false;
    if (pos_ < t_.size() && t_[pos_] == '-') pos_++;
    if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return fail("bad number");
    if (t_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') pos_++;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      real = true;
      pos_++;
      if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return fail("bad number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') pos_++;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      real = true;
      pos_++;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) pos_++;
      if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return fail("bad number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') pos_++;
    }
    std::string tok(t_, start, pos_ - start);
    if (v) {
      if (!real) {
        // strtoll does not clear errno on success, so an old ERANGE would otherwise look like an
        // overflow. An integer that does not fit, such as 9223372036854775808, falls through and
        // is kept as a Real with a double's precision.
        errno = 0;
        long long x = strtoll(tok.c_str(), nullptr, 10);
        if (errno != ERANGE) {
          v->type = JValue::Int;
          v->i = x;
          v->d = static_cast<double>(x);
          return true;
        }
      }
      v->type = JValue::Real;
      v->d = strtod(tok.c_str(), nullptr);
    }
    return true;
  }

  // compare() clips at the end of the text, so a cut-off "tru" is a mismatch and not an overread.
  // What follows the word is left to the caller: "truex" fails there.
  bool word(const char* w) {
    size_t n = strlen(w);
    if (t_.compare(pos_, n, w) != 0) return fail("unexpected character");
    pos_ += n;
    return true;
  }

  // Reads any value; v may be null to skip it.
  bool value(JValue* v, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    int c = peek();
    // Taken after peek() has skipped white space, so the source span starts at the value's first
    // byte.
    if (v) v->begin = pos_;
    bool ok;
    switch (c) {
      case '{': ok = object(v, depth); break;
      case '[': ok = array(v, depth); break;
      case '"':
        if (v) v->type = JValue::String;
        ok = string(v ? &v->s : nullptr);
        break;
      case 't':
        ok = word("true");
        if (v) v->type = JValue::Bool, v->b = true;
        break;
      case 'f':
        ok = word("false");
        if (v) v->type = JValue::Bool, v->b = false;
        break;
      case 'n':
        ok = word("null");
        if (v) v->type = JValue::Null;
        break;
      case -1: return fail("unexpected end of document");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(v);
          break;
        }
        return fail("unexpected character");
    }
    if (v) v->end = pos_;
    return ok;
  }

  // Expects the cursor on the brace that value() saw. Duplicate keys are kept as separate members.
  // A comma must be followed by another key, so a trailing comma is refused.
  bool object(JValue* v, int depth) {
    pos_++;  // '{'
    if (v) v->type = JValue::Object;
    if (eat('}')) return true;
    for (;;) {
      std::string key;
      if (!string(v ? &key : nullptr)) return false;
      if (!eat(':')) return fail("expected ':'");
      if (v) {
        v->members.emplace_back(std::move(key), JValue());
        // The pointer into members stays valid during the call, because the recursion grows the
        // child's own vectors and not this one.
        if (!value(&v->members.back().second, depth + 1)) return false;
      } else if (!value(nullptr, depth + 1)) {
        return false;
      }
      if (eat(',')) continue;
      if (eat('}')) return true;
      return fail("expected ',' or '}'");
    }
  }

  // Works as object() does; after a comma value() must find a value, so "[1,]" fails on the
  // bracket.
  bool array(JValue* v, int depth) {
    pos_++;  // '['
    if (v) v->type = JValue::Array;
    if (eat(']')) return true;
    for (;;) {
      if (v) {
        v->items.emplace_back();
        if (!value(&v->items.back(), depth + 1)) return false;
      } else if (!value(nullptr, depth + 1)) {
        return false;
      }
      if (eat(',')) continue;
      if (eat(']')) return true;
      return fail("expected ',' or ']'");
    }
  }

  // Tree sizing: one node object. Adds the node's files (itself when it is a
  // file, its subtree otherwise) to *files.
  bool tree_node(long long* files, int depth, bool root) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (peek() != '{') return value(nullptr, depth);  // the library rejects it
    pos_++;
    // The node's kind is settled after its last member, since "folder" and "children" may come in
    // either order. The seen flags make the first of duplicate keys count; later ones are checked
    // for syntax and skipped.
    bool has_children = false, seen_children = false, seen_folder = false;
    bool folder_true = false, folder_int = false;
    long long folder_value = 0;
    long long below = 0;
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!string(&key)) return false;
        if (!eat(':')) return fail("expected ':'");
        if (key == "children" && !seen_children) {
          seen_children = true;
          if (peek() == '[') {
            // Even an empty array makes the node a folder, while "children" of another type does
            // not.
            has_children = true;
            pos_++;
            if (!eat(']')) {
              for (;;) {
                // All children add to the same running sum, which becomes this node's share if it
                // proves to be a folder.
                if (!tree_node(&below, depth + 1, false)) return false;
                if (eat(',')) continue;
                if (eat(']')) break;
                return fail("expected ',' or ']'");
              }
            }
          } else if (!value(nullptr, depth + 1)) {
            return false;
          }
        } else if (key == "folder" && !seen_folder) {
          seen_folder = true;
          JValue f;
          if (!value(&f, depth + 1)) return false;
          if (f.type == JValue::Bool) {
            folder_true = f.b;
          } else if (f.type == JValue::Int) {
            folder_int = true;
            // The later test looks at the low 32 bits: 1 means folder, while 0 and 4294967296 both
            // make the node count as one file, even with children.
            folder_value = f.i;
          }
        } else if (key == "generate" && root) {
          // Built as a value, because an entry's "count" and "folders" may come in either order.
          // If it is not an array, items is empty and nothing is added.
          JValue g;
          if (!value(&g, depth + 1)) return false;
          for (const JValue& e : g.items) {
            const JValue* c = e.get("count");
            const JValue* fo = e.get("folders");
            if (!c || c->type != JValue::Int || c->i < 0) continue;
            // The count includes folders, which are taken off: count 100 with folders 10 adds 90
            // files. A missing or negative "folders" takes off nothing.
            long long n = c->i - (fo && fo->type == JValue::Int && fo->i > 0 ? fo->i : 0);
            if (n > 0) below += n;
          }
        } else if (!value(nullptr, depth + 1)) {
          return false;
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return fail("expected ',' or '}'");
      }
    }
    // An integer "folder" replaces the flag; true marks a childless folder.
    bool is_folder = folder_int ? (folder_value & 0xffffffffLL) != 0 : (root || has_children || folder_true);
    *files += is_folder ? below : 1;
    return true;
  }

 private:
  // A reference, not a copy, so the text must outlive the Lexer.
  const std::string& t_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

// *out is cleared first and filled during parsing, so after a failure it may hold part of the
// document.
bool json_parse(const std::string& text, JValue* out, std::string* err) {
  Lexer lx(text);
  *out = JValue();
  if (!lx.value(out, 0) || !lx.at_end()) {
    // The error is still empty when the value itself was good. at_end() has already skipped white
    // space, so the position names the first stray byte.
    if (lx.error().empty()) lx.fail("unexpected text after the document");
    *err = lx.error();
    return false;
  }
  return true;
}

// Counts into a local, so *files keeps its old value on failure. The reader's error text is
// dropped.
bool json_count_tree_files(const std::string& text, long long* files) {
  Lexer lx(text);
  long long n = 0;
  if (!lx.tree_node(&n, 0, true) || !lx.at_end()) return false;
  *files = n;
  return true;
}

}  // namespace kscan
