/*
 * ku_entry_rule.h - the rule a directory entry must pass before the storage
 * layer keeps it, over plain values, so that the layer and any program that
 * must tell in advance which entries the layer refuses apply the one rule,
 * in the one order, with the one set of reasons.
 *
 * It includes nothing from either layer; the texts it judges are the C
 * texts the storage would hold (up to their first zero byte).
 */
#ifndef KU_ENTRY_RULE_H
#define KU_ENTRY_RULE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The folder an entry is listed under, as the self-loop test compares it:
 * its text and its length without trailing '/'. A null text skips the
 * test. */
struct ku_listed_folder {
  const char* text;
  size_t len;
  explicit ku_listed_folder(const char* p) : text(p), len(0) {
    if (p != NULL) {
      len = strlen(p);
      while (len > 0 && p[len - 1] == '/') len--;
    }
  }
};

/* One entry as the rule sees it: its texts, its folder flag, and each
 * optional field with whether it is set. A text whose field is not set is
 * not looked at. */
struct ku_entry_facts {
  const char* name; /* may be null */
  const char* path; /* may be null */
  int32_t is_folder;
  bool has_size;
  bool has_mtime;
  bool has_year;
  bool has_title;
  bool has_id;
  bool has_locator;
  int64_t size;
  int64_t mtime_ms;
  int32_t year;
  const char* title;
  const char* id;
  const char* locator;
};

/* The reason the entry is refused, or null when it passes. The tests run in
 * a fixed order (name, path, self-loop, folder flag, then the fields) and
 * the first failing one gives the reason, a static text. A lookup's result
 * (lookup true) may have an empty name and is not held against the listed
 * folder. When the entry passes, *name_len and *path_len (when not null)
 * receive the lengths of its name and path, each measured once. */
const char* ku_entry_fault(const ku_entry_facts& e, const ku_listed_folder& listed, bool lookup, size_t* name_len,
                           size_t* path_len);

#endif /* KU_ENTRY_RULE_H */
