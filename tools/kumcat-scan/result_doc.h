// result_doc.h - the program's result document: the library's document with
// the files whose records were never committed told as such, and the
// program's own counts added.
#ifndef KUMCAT_SCAN_RESULT_DOC_H
#define KUMCAT_SCAN_RESULT_DOC_H

#include <string>
#include <unordered_set>

namespace kscan {

// From the library's result document: every result whose item key is in
// not_stored and whose outcome says stored (added, updated) becomes an error,
// the counters "added", "updated", "errors" and "vaultWrites" follow, and the
// members "notStored" (those item keys) and "cachedAnswers" are appended.
// False when the document does not have the library's shape.
bool amend_result_document(const std::string& doc, const std::unordered_set<std::string>& not_stored,
                           long long cached_answers, std::string* out);

}  // namespace kscan

#endif
