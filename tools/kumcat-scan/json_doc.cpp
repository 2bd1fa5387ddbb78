/*
 * Puts yyjson behind an owning handle and adds helpers that turn values and failures into text.
 * parse() converts the byte offset of a failure into a line and column through text_position().
 * Values reached from root() belong to the document and die with it or at the next parse().
 */
#include "json_doc.h"

#include <cstdlib>

namespace kscan {

bool JsonDoc::parse(const std::string& text, bool invalid_unicode, std::string* err) {
  yyjson_doc_free(doc_);
  // Cleared so that root() gives null, not the old document, if this parse fails.
  doc_ = nullptr;
  yyjson_read_err e;
  yyjson_read_flag flags = invalid_unicode ? YYJSON_READ_ALLOW_INVALID_UNICODE : 0;
  // The cast is sound because yyjson writes into its input only when asked to parse in place, and
  // that flag is not set.
  doc_ = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), flags, nullptr, &e);
  if (doc_) return true;
  if (e.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    *err = "out of memory";
    return false;
  }
  *err = text_position(text, e.pos) + ": " + (e.msg ? e.msg : "unreadable");
  return false;
}

std::string text_position(const std::string& text, size_t pos) {
  // A column counts characters, so a byte that continues a UTF-8 sequence
  // does not start one.
  if (pos > text.size()) pos = text.size();
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      column++;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Gives an empty string when yyjson cannot write the value. The buffer comes from malloc, so it is
// freed here once copied.
std::string json_text(yyjson_val* v) {
  size_t len = 0;
  char* s = yyjson_val_write(v, 0, &len);
  if (!s) return std::string();
  std::string out(s, len);
  free(s);
  return out;
}

const char* json_type_name(yyjson_val* v) {
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL: return "null";
    case YYJSON_TYPE_BOOL: return "a boolean";
    case YYJSON_TYPE_NUM: return yyjson_is_int(v) ? "an integer" : "a number";
    case YYJSON_TYPE_STR: return "a string";
    case YYJSON_TYPE_ARR: return "an array";
    case YYJSON_TYPE_OBJ: return "an object";
    default: return "nothing";
  }
}

// Leaves *key untouched on failure. A root that is no object yields a null member, which fails the
// string test.
bool media_record_key(const std::string& record, std::string* key) {
  JsonDoc doc;
  std::string err;
  if (!doc.parse(record, false, &err)) return false;
  yyjson_val* k = yyjson_obj_get(doc.root(), "Key");
  if (!yyjson_is_str(k)) return false;
  key->assign(yyjson_get_str(k), yyjson_get_len(k));
  return true;
}

}  // namespace kscan
