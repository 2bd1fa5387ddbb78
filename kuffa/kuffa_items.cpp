/*
 * kuffa_items.cpp - directory entries: the v1 record layouts, the owned
 * copies the layer holds, validation (kuffa__entry_fault in kuffa_int.h: the
 * shared entry rule over an item's values) and the NULL-tolerant accessors.
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim, and nothing throws.
 */
#include <stddef.h>
#include <string.h>

#include "ku_toolkit.h"
#include "kuffa_int.h"

/* The v1 layouts: each record is its fields in order, naturally aligned, and
 * nothing after the last one but the padding to the record's alignment. */
namespace {
// Rounds the end of the last field up to a multiple of align by integer division. On a 64-bit
// build locator sits at offset 64 with 8 bytes, so (64 + 8 + 7) / 8 * 8 gives 72.
constexpr size_t v1_end(size_t last_offset, size_t last_size, size_t align) {
  return (last_offset + last_size + align - 1) / align * align;
}
}  // namespace
// Ties the size constant to locator, the last v1 field, so the constant and the struct can't
// disagree about where v1 ends.
static_assert(KUFFA_ITEM_V1_SIZE == v1_end(offsetof(kuffa_item, locator), sizeof(const char*), alignof(kuffa_item)),
              "kuffa_item v1 layout");
static_assert(KUFFA_BACKEND_V1_SIZE ==
                  v1_end(offsetof(kuffa_backend, close), sizeof(kuffa_close_fn), alignof(kuffa_backend)),
              "kuffa_backend v1 layout");
static_assert(KUFFA_PAGE_V1_SIZE ==
                  v1_end(offsetof(kuffa_page, cancel), sizeof(const int32_t*), alignof(kuffa_page)),
              "kuffa_page v1 layout");
#if UINTPTR_MAX > 0xFFFFFFFFu
// Literal sizes also catch a change that moves the struct and its constant together, which the
// offset checks above would accept.
static_assert(KUFFA_ITEM_V1_SIZE == 72, "kuffa_item v1 layout (64-bit)");
static_assert(KUFFA_BACKEND_V1_SIZE == 72, "kuffa_backend v1 layout (64-bit)");
static_assert(KUFFA_PAGE_V1_SIZE == 64, "kuffa_page v1 layout (64-bit)");
#elif defined(__arm__)
// Pointers take 4 bytes here: close ends the backend record at 32 + 4 = 36. Other 32-bit targets
// get only the offset checks, since their alignment of 64-bit fields may differ.
static_assert(KUFFA_ITEM_V1_SIZE == 56, "kuffa_item v1 layout (32-bit ARM)");
static_assert(KUFFA_BACKEND_V1_SIZE == 36, "kuffa_backend v1 layout (32-bit ARM)");
static_assert(KUFFA_PAGE_V1_SIZE == 32, "kuffa_page v1 layout (32-bit ARM)");
#endif

/* ======================================================================
 * Owned copies
 * ====================================================================== */

/* The stat result keeps all of its texts in one block that starts with its
 * name (see kuffa__item_copy), so one free releases them. */
void kuffa__item_free(kuffa_item* it) {
  // Only for items filled by kuffa__item_copy: name must be the start of the allocation, which
  // kuffa__item_place alone doesn't promise.
  ku_free((void*)it->name);
  memset(it, 0, sizeof *it);
}

// First of two passes: sizes are settled here so that the caller can provide one block for
// kuffa__item_place. lens and total are meaningful only on KUFFA_OK.
int kuffa__item_texts(const kuffa_item* src, size_t name_len, size_t path_len, size_t lens[5], size_t* total) {
  const uint32_t fields = src->fields & KUFFA_FIELDS_MASK;
  // An optional text counts only when its field bit is set; a pointer left behind without its bit
  // is ignored.
  const char* texts[5] = {src->name, src->path, (fields & F_TITLE) ? src->title : NULL,
                          (fields & F_ID) ? src->backend_id : NULL,
                          (fields & F_LOCATOR) ? src->locator : NULL};
  if (texts[0] == NULL || texts[1] == NULL) return KUFFA_ERR_OOM;
  *total = 0;
  for (int i = 0; i < 5; i++) {
    lens[i] = 0;
    if (i >= 2 && texts[i] == NULL) {
      // Separates a text that is absent because its bit is clear, which is skipped, from one whose
      // bit promises it but whose pointer is NULL, which fails.
      if ((i == 2 && (fields & F_TITLE)) || (i == 3 && (fields & F_ID)) || (i == 4 && (fields & F_LOCATOR)))
        return KUFFA_ERR_OOM;
      continue;
    }
    size_t known = i == 0 ? name_len : i == 1 ? path_len : SIZE_MAX;
    // The added NUL keeps an empty text at size 1, distinct from 0 for one not kept. Name "a.mp3"
    // and path "/m/a.mp3" give 6 and 9, total 15.
    lens[i] = (known != SIZE_MAX ? known : strlen(texts[i])) + 1;
    *total += lens[i];
  }
  return KUFFA_OK;
}

// Field bits aren't checked here: lens must come from kuffa__item_texts on the same unchanged src,
// and block must hold its total. dst must not be src, because kuffa__item_set zeroes dst before
// reading the remaining values.
void kuffa__item_place(kuffa_item* dst, const kuffa_item* src, const size_t lens[5], char* block) {
  const char* texts[5] = {src->name, src->path, src->title, src->backend_id, src->locator};
  const char* copies[5] = {NULL, NULL, NULL, NULL, NULL};
  char* w = block;
  for (int i = 0; i < 5; i++) {
    if (lens[i] == 0) continue;
    // The size includes the NUL, so each copy ends terminated and the next starts right after it:
    // with sizes 6 and 9, path lands at block + 6.
    memcpy(w, texts[i], lens[i]);
    copies[i] = w;
    w += lens[i];
  }
  kuffa__item_set(dst, src, copies);
}

int kuffa__item_copy(kuffa_item* dst, const kuffa_item* src) {
  // Zeroing first makes both failure returns leave an empty item. Texts dst already owned aren't
  // released, so free them beforehand.
  memset(dst, 0, sizeof *dst);
  size_t lens[5], total;
  if (kuffa__item_texts(src, SIZE_MAX, SIZE_MAX, lens, &total) != KUFFA_OK) return KUFFA_ERR_OOM;
  char* block = (char*)ku_malloc(total);
  if (block == NULL) return KUFFA_ERR_OOM;
  kuffa__item_place(dst, src, lens, block);
  return KUFFA_OK;
}

/* ======================================================================
 * Validation
 * ====================================================================== */

int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode, const char** out_reason) {
  size_t nl, pl;
  // The measured lengths are required by the call but dropped here.
  const char* why = kuffa__entry_fault(it, ku_listed_folder(listed_path), stat_mode, &nl, &pl);
  if (why == NULL) return 1;
  // Written only on rejection; after a pass the caller's variable keeps its old value.
  if (out_reason != NULL) *out_reason = why;
  return 0;
}

/* ======================================================================
 * Accessors
 * ====================================================================== */

const char* kuffa_item_name(const kuffa_item* it) { return it && it->name ? it->name : ""; }
const char* kuffa_item_path(const kuffa_item* it) { return it && it->path ? it->path : ""; }
int32_t kuffa_item_is_folder(const kuffa_item* it) { return it ? it->is_folder : 0; }
// The bit decides, not the stored value: a size of 0 with F_SIZE is a known empty size, while -1
// means unknown.
int64_t kuffa_item_size(const kuffa_item* it) { return it && (it->fields & F_SIZE) ? it->size : -1; }
int64_t kuffa_item_mtime_ms(const kuffa_item* it) { return it && (it->fields & F_MTIME) ? it->mtime_ms : -1; }
int kuffa_item_has(const kuffa_item* it, uint32_t mask) {
  // Every bit in mask must be present: with only F_SIZE set, asking for F_SIZE | F_TITLE gives 0.
  // An empty mask is refused explicitly, as the comparison alone would accept it.
  return it != NULL && mask != 0 && (it->fields & mask) == mask;
}
uint32_t kuffa_item_fields(const kuffa_item* it) { return it ? it->fields : 0; }
const char* kuffa_item_title(const kuffa_item* it) {
  return it && (it->fields & F_TITLE) && it->title ? it->title : "";
}
int32_t kuffa_item_year(const kuffa_item* it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char* kuffa_item_backend_id(const kuffa_item* it) {
  return it && (it->fields & F_ID) && it->backend_id ? it->backend_id : "";
}
const char* kuffa_item_locator(const kuffa_item* it) {
  return it && (it->fields & F_LOCATOR) && it->locator ? it->locator : "";
}
