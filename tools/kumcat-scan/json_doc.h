// json_doc.h - reading the program's JSON input documents (trees, routes)
// and the answers it inspects, with yyjson: an owning handle and a parser
// whose failures say where in the text they are.
#ifndef KUMCAT_SCAN_JSON_DOC_H
#define KUMCAT_SCAN_JSON_DOC_H

#include <yyjson.h>

#include <string>

namespace kscan {

class JsonDoc {
 public:
  JsonDoc() = default;
  ~JsonDoc() { yyjson_doc_free(doc_); }
  JsonDoc(const JsonDoc&) = delete;
  JsonDoc& operator=(const JsonDoc&) = delete;

  // Parses a whole document. invalid_unicode lets strings hold bytes that
  // are not UTF-8 (as the library reads tree documents). On failure returns
  // false with "line L, column C: <what>" in *err; columns count characters.
  bool parse(const std::string& text, bool invalid_unicode, std::string* err);
  yyjson_val* root() const { return doc_ ? yyjson_doc_get_root(doc_) : nullptr; }

 private:
  yyjson_doc* doc_ = nullptr;
};

// "line L, column C" of the byte at pos of text (both from 1; columns count
// characters).
std::string text_position(const std::string& text, size_t pos);

// The compact JSON text of a value.
std::string json_text(yyjson_val* v);

// The name of a value's type for messages: "a string", "an integer", ...
const char* json_type_name(yyjson_val* v);

// The item key a stored media record names (its "Key" member) into *key;
// false when the record is not JSON or its "Key" is missing or no text.
bool media_record_key(const std::string& record, std::string* key);

}  // namespace kscan

#endif
