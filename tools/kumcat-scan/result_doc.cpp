/*
 * Changes a few values inside a JSON text without building and rewriting the document, so the
 * members it does not touch keep their exact bytes. Scanner steps over tokens and reports byte
 * offsets; amend_result_document gathers those offsets as edits during one walk, then sorts them
 * and splices the new text in. Punctuation is expected directly after each name and value, which
 * is why the input has to be compact.
 */
#include "result_doc.h"

#include <kumcat.h>

#include <algorithm>
#include <vector>

#include "json_reader.h"
#include "util.h"

namespace kscan {

namespace {

// A reader of the library's compact document that walks it token by token
// and remembers where values are, without building it.
class Scanner {
 public:
  explicit Scanner(const std::string& t) : t_(t) {}

  // False at the end of the text as well, so on a cut-off document the member loops go on to an
  // eat() or name() that fails, and the walk ends with false.
  bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    pos_++;
    return true;
  }
  size_t pos() const { return pos_; }

  // Skips one string token; false when it is none.
  bool string() {
    if (!eat('"')) return false;
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      // The character after a backslash is passed over unseen, so an escaped quote does not end
      // the string.
      if (c == '\\') {
        pos_++;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // Skips one value of any kind.
  bool value() {
    if (at('"')) return string();
    if (at('{') || at('[')) {
      int depth = 0;
      while (pos_ < t_.size()) {
        char c = t_[pos_];
        // Strings are skipped whole so that a brace or bracket inside a title does not change the
        // depth. For {"a":[1]} the depth goes 1, 2, 1, 0 and the value ends there.
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        pos_++;
        if (c == '{' || c == '[') depth++;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    // Numbers, true, false and null run up to the next comma or closing bracket. An empty run, as
    // in {"a":,"b":1}, is refused.
    size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] != ',' && t_[pos_] != '}' && t_[pos_] != ']') pos_++;
    return pos_ > start;
  }

  // A member name, decoded.
  bool name(std::string* out) {
    size_t start = pos_;
    if (!string()) return false;
    *out = decode(start, pos_);
    return eat(':');
  }

  // The range must include both quotes, since the token is parsed as a small JSON text of its own.
  // A token that fails to parse gives the same empty string as "".
  std::string decode(size_t begin, size_t end) const {
    JValue v;
    std::string err;
    if (!json_parse(t_.substr(begin, end - begin), &v, &err) || v.type != JValue::String) return std::string();
    return v.s;
  }

 private:
  // Only a reference is held, so the text must outlive the scanner.
  const std::string& t_;
  size_t pos_ = 0;
};

// Replaces the bytes from begin up to, not including, end. Offsets refer to the unedited document,
// so one edit never shifts another.
struct Edit {
  size_t begin, end;
  std::string text;
};

struct Span {
  size_t begin = 0, end = 0;
  bool found = false;
};

}  // namespace

bool amend_result_document(const std::string& doc, const std::unordered_set<std::string>& not_stored,
                           long long cached_answers, std::string* out) {
  Scanner s(doc);
  std::vector<Edit> edits;
  long long lost_added = 0, lost_updated = 0;
  Span added, updated, errors, writes;
  std::vector<std::string> told;
  std::unordered_set<std::string> seen;

  if (!s.eat('{')) return false;
  bool first = true;
  while (!s.at('}')) {
    if (!first && !s.eat(',')) return false;
    first = false;
    std::string member;
    if (!s.name(&member)) return false;
    // With nothing lost, the array needs no edits and is skipped as a single value further down.
    if (member == "results" && !not_stored.empty()) {
      if (!s.eat('[')) return false;
      bool first_result = true;
      while (!s.at(']')) {
        if ((!first_result && !s.eat(',')) || !s.eat('{')) return false;
        first_result = false;
        Span key, outcome;
        bool first_field = true;
        while (!s.at('}')) {
          if (!first_field && !s.eat(',')) return false;
          first_field = false;
          std::string field;
          if (!s.name(&field)) return false;
          Span* keep = field == "key" ? &key : field == "outcome" ? &outcome : nullptr;
          size_t begin = s.pos();
          if (!s.value()) return false;
          if (keep) *keep = {begin, s.pos(), true};
        }
        s.eat('}');
        // The decision waits until the object is closed, because "outcome" may come before "key".
        if (!key.found || !outcome.found) continue;
        std::string k = s.decode(key.begin, key.end);
        if (!not_stored.count(k)) continue;
        // The outcome is compared as raw text with the decimal form of the constant. Any other
        // outcome leaves the result alone, and its key is then told with the rest below.
        std::string oc = doc.substr(outcome.begin, outcome.end - outcome.begin);
        if (oc == std::to_string(KUMCAT_OUTCOME_ADDED))
          lost_added++;
        else if (oc == std::to_string(KUMCAT_OUTCOME_UPDATED))
          lost_updated++;
        else
          continue;
        edits.push_back({outcome.begin, outcome.end, std::to_string(KUMCAT_OUTCOME_ERROR)});
        // A key shared by two results is told once, though both results count towards the lost
        // totals.
        if (seen.insert(k).second) told.push_back(k);
      }
      s.eat(']');
    } else if (member == "stats") {
      if (!s.eat('{')) return false;
      bool first_field = true;
      while (!s.at('}')) {
        if (!first_field && !s.eat(',')) return false;
        first_field = false;
        std::string field;
        if (!s.name(&field)) return false;
        Span* keep = field == "added"         ? &added
                     : field == "updated"     ? &updated
                     : field == "errors"      ? &errors
                     : field == "vaultWrites" ? &writes
                                              : nullptr;
        size_t begin = s.pos();
        if (!s.value()) return false;
        if (keep) *keep = {begin, s.pos(), true};
      }
      s.eat('}');
    } else if (!s.value()) {
      return false;
    }
  }
  size_t close = s.pos();

  // Runs after the walk because "stats" may stand before "results", when the losses are not known
  // yet. With 1 added and 2 updated records lost, "added" 5 becomes 4, "updated" 4 becomes 2,
  // "errors" 0 becomes 3 and "vaultWrites" 9 becomes 6. A counter that is missing or not a number
  // is left as it is.
  auto adjust = [&](const Span& sp, long long delta) {
    if (!sp.found || delta == 0) return;
    long long v = 0;
    if (!parse_int(doc.substr(sp.begin, sp.end - sp.begin), -(1LL << 62), 1LL << 62, &v)) return;
    edits.push_back({sp.begin, sp.end, std::to_string(v + delta)});
  };
  adjust(added, -lost_added);
  adjust(updated, -lost_updated);
  adjust(errors, lost_added + lost_updated);
  adjust(writes, -(lost_added + lost_updated));
  // Keys of lost records that reached no result of this document are told too.
  std::vector<std::string> rest;
  for (const std::string& k : not_stored)
    if (!seen.count(k)) rest.push_back(k);
  // The set has no fixed order; sorting keeps the output the same from run to run.
  std::sort(rest.begin(), rest.end());
  told.insert(told.end(), rest.begin(), rest.end());

  // The splice copies the gap between one edit's end and the next one's begin, so the edits must
  // be in ascending order. Counter edits were added last, wherever "stats" stands in the text.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string r;
  r.reserve(doc.size() + 64);
  size_t at = 0;
  for (const Edit& e : edits) {
    r.append(doc, at, e.begin - at);
    r += e.text;
    at = e.end;
  }
  // Copying stops before the final brace so the new members fit inside the object. For an empty {}
  // no comma is put before them.
  r.append(doc, at, close - at);
  r += first ? "" : ",";
  r += "\"notStored\":[";
  for (size_t i = 0; i < told.size(); i++) {
    if (i) r += ',';
    r += json_quote(told[i]);
  }
  r += "],\"cachedAnswers\":" + std::to_string(cached_answers) + "}";
  *out = std::move(r);
  return true;
}

}  // namespace kscan
