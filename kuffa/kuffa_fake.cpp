/*
 * kuffa_fake.cpp - the built-in backend "fake": a folder tree held in memory,
 * loaded from a JSON document (or generated in bulk), served page by page
 * through the storage layer, with injectable faults, switchable capabilities
 * and call counters.
 *
 * Nodes live in one growable array (the root at index 0); each folder keeps
 * the indexes of its children in load order, and the shared text index maps a
 * path to its node, so a page starts at its cursor offset and a lookup never
 * scans the tree. A node whose path was derived from its parent's keeps
 * its name as the tail of that path, and that path in the tree's text blocks:
 * no allocation of its own.
 */
#include <string.h>
#include <yyjson.h>

#include <initializer_list>

#include "ku_toolkit.h"
#include "kuffa_int.h"

namespace {

const int kMaxDepth = 64;
const uint32_t kGenerateMax = 1000000;
const size_t kLookupMax = 4096;
const uint32_t kNodeMax = 1u << 30; /* keeps the index within 2^32 slots */
const int kOps = 6;

struct fnode {
  char* name;
  char* path;
  char* meta; /* the title (with F_TITLE), then the id (with F_ID), one allocation */
  int32_t is_folder;
  int32_t year;
  uint32_t fields;
  uint32_t nkids;
  int64_t size;
  int64_t mtime;
  uint32_t* kids;
  uint32_t capkids;
};

/* A block of the tree's texts; the texts follow the header. */
struct text_block {
  text_block* next;
  size_t cap;
  size_t used;
};
const size_t kTextBlockBytes = 65536 - sizeof(text_block);

struct ftree {
  fnode* nodes;
  uint32_t n;
  uint32_t cap;
  ku_text_index index; /* node paths; the first node with a path wins */
  text_block* texts;   /* newest first */
};

/* fnode is part of the per-node memory budget: 72 bytes on 64-bit targets,
 * 56 on 32-bit ARM, never more than 72. */
static_assert(sizeof(fnode) <= 72, "fnode is part of the per-node memory budget");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(fnode) == 72, "fnode is part of the per-node memory budget (64-bit)");
#elif defined(__arm__)
static_assert(sizeof(fnode) == 56, "fnode is part of the per-node memory budget (32-bit ARM)");
#endif

ftree T;
uint32_t g_caps = 0x0f;
int g_fault[kOps + 1];
int64_t g_calls[kOps + 1];
uint64_t g_page_limit;
int g_is_open;
char g_cursor[32];
char g_lookup[kLookupMax + 2];

const char kDefaultTree[] = "{\"name\":\"\",\"children\":[]}";

int is_folder_node(const fnode* n) { return n->is_folder != 0; }

const char* node_title(const fnode* n) { return (n->fields & F_TITLE) ? n->meta : NULL; }

const char* node_id(const fnode* n) {
  if (!(n->fields & F_ID)) return NULL;
  return (n->fields & F_TITLE) ? n->meta + strlen(n->meta) + 1 : n->meta;
}

/* 1 when the name is the tail of the node's path: a path derived from its
 * parent's, kept in the tree's text blocks. */
int name_in_path(const fnode* n) {
  if (n->name == NULL || n->path == NULL) return 0;
  uintptr_t a = (uintptr_t)n->name, p = (uintptr_t)n->path;
  return a > p && a <= p + strlen(n->path);
}

void tree_free(void) {
  for (uint32_t i = 0; i < T.n; i++) {
    fnode* n = &T.nodes[i];
    /* A name at the tail of its path is a derived path in the tree's text
     * blocks; otherwise both texts are allocations of their own. */
    if (!name_in_path(n)) {
      ku_free(n->name);
      ku_free(n->path);
    }
    ku_free(n->meta);
    ku_free(n->kids);
  }
  ku_free(T.nodes);
  T.index.release();
  while (T.texts != NULL) {
    text_block* next = T.texts->next;
    ku_free(T.texts);
    T.texts = next;
  }
  memset(&T, 0, sizeof T);
}

/* Room for n bytes in the tree's text blocks; NULL out of memory. */
char* tree_text(size_t n) {
  text_block* b = T.texts;
  if (b == NULL || b->cap - b->used < n) {
    const size_t cap = n > kTextBlockBytes ? n : kTextBlockBytes;
    if (cap > SIZE_MAX - sizeof(text_block)) return NULL;
    b = (text_block*)ku_malloc(sizeof(text_block) + cap);
    if (b == NULL) return NULL;
    b->next = T.texts;
    b->cap = cap;
    b->used = 0;
    T.texts = b;
  }
  char* p = reinterpret_cast<char*>(b + 1) + b->used;
  b->used += n;
  return p;
}

/* The node whose stored path is exactly key[0..n) (key holds no zero byte),
 * or -1. */
int64_t find_exact(const char* key, size_t n) {
  uint32_t id1 = T.index.find(ku_text_hash(key, n), [&](uint32_t id) {
    const char* p = T.nodes[id].path;
    return strncmp(p, key, n) == 0 && p[n] == '\0';
  });
  return id1 ? (int64_t)id1 - 1 : -1;
}

/* Lookup form of a path: trailing '/' removed, "/" when nothing remains, at
 * most kLookupMax bytes. Written into g_lookup; returns its length. */
size_t normalise(const char* path) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  if (n == 0) {
    memcpy(g_lookup, "/", 2);
    return 1;
  }
  if (n > kLookupMax) n = kLookupMax;
  memmove(g_lookup, path, n);
  g_lookup[n] = '\0';
  return n;
}

int64_t find_node(const char* path) {
  if (path == NULL || T.index.cap == 0) return -1;
  size_t n = normalise(path);
  return find_exact(g_lookup, n);
}

/* Indexes a node by its stored path; a path already indexed keeps its first
 * node. Only lack of memory fails. */
int index_insert(uint32_t node) {
  if (T.index.reserve(1024) != 0) return KUFFA_ERR_OOM;
  const char* path = T.nodes[node].path;
  const uint32_t h = ku_text_hash(path, strlen(path));
  if (!T.index.find(h, [&](uint32_t id) { return strcmp(T.nodes[id].path, path) == 0; })) T.index.put(h, node);
  return KUFFA_OK;
}

/* Appends an empty node; its index, or -1 for lack of memory. */
int64_t node_new(void) {
  if (T.n >= kNodeMax) return -1;
  if (T.n == T.cap) {
    uint32_t ncap = T.cap ? T.cap * 2 : 256;
    if (ncap > kNodeMax) ncap = kNodeMax;
    fnode* p = (fnode*)ku_realloc(T.nodes, (size_t)ncap * sizeof(fnode));
    if (p == NULL) return -1;
    T.nodes = p;
    T.cap = ncap;
  }
  fnode* n = &T.nodes[T.n];
  memset(n, 0, sizeof *n);
  n->size = -1;
  n->mtime = -1;
  return T.n++;
}

int kids_append(uint32_t parent, uint32_t child) {
  fnode* p = &T.nodes[parent];
  if (p->nkids == p->capkids) {
    uint32_t ncap = p->capkids ? p->capkids * 2 : 8;
    uint32_t* k = (uint32_t*)ku_realloc(p->kids, (size_t)ncap * sizeof(uint32_t));
    if (k == NULL) return KUFFA_ERR_OOM;
    p->kids = k;
    p->capkids = ncap;
  }
  p->kids[p->nkids++] = child;
  return KUFFA_OK;
}

/* parent's path, '/', name, in the tree's text blocks; just '/' and the name
 * under "/". The name is the last strlen(name) bytes of the result. */
char* child_path(const char* parent, const char* name) {
  size_t pl = strcmp(parent, "/") == 0 ? 0 : strlen(parent);
  size_t nl = strlen(name);
  if (nl > SIZE_MAX - 2 - pl) return NULL;
  char* s = tree_text(pl + 1 + nl + 1);
  if (s == NULL) return NULL;
  memcpy(s, parent, pl);
  s[pl] = '/';
  memcpy(s + pl + 1, name, nl + 1);
  return s;
}

/* Indexes a finished node and hangs it under its parent (none for the root). */
int node_link(uint32_t idx, int64_t parent) {
  if (index_insert(idx) != KUFFA_OK) return KUFFA_ERR_OOM;
  if (parent >= 0 && kids_append((uint32_t)parent, idx) != KUFFA_OK) return KUFFA_ERR_OOM;
  return KUFFA_OK;
}

int oom(void) { return kuffa__fail(KUFFA_ERR_OOM, "out of memory"); }

/* A JSON integer that fits in 64-bit signed (every signed one; an unsigned
 * one up to INT64_MAX). */
bool fits_int64(yyjson_val* v) { return yyjson_is_sint(v) || (yyjson_is_uint(v) && yyjson_get_uint(v) <= INT64_MAX); }

/* A JSON integer that fits in 32-bit signed. */
bool fits_int32(yyjson_val* v) {
  if (!fits_int64(v)) return false;
  const int64_t x = yyjson_get_sint(v);
  return x >= INT32_MIN && x <= INT32_MAX;
}

/* A string whose bytes hold a NUL: read as a C text it would be cut. */
bool holds_nul(yyjson_val* v) {
  return yyjson_is_str(v) && memchr(yyjson_get_str(v), '\0', yyjson_get_len(v)) != NULL;
}

/* Where a refused node is: the path it would have (its parent's path and
 * the readable part of its name), cut and made valid UTF-8 for the message. */
struct node_where {
  char text[3 * 200 + 1];
  node_where(int64_t parent, yyjson_val* jname) {
    char raw[201];
    const char* pp = parent >= 0 ? T.nodes[parent].path : "";
    const char* name = yyjson_is_str(jname) ? yyjson_get_str(jname) : "";
    const size_t pl = strnlen(pp, 100);
    memcpy(raw, pp, pl);
    size_t k = pl;
    if (parent >= 0 && !(pl == 1 && pp[0] == '/')) raw[k++] = '/';
    const size_t nl = strnlen(name, sizeof raw - 1 - k);
    memcpy(raw + k, name, nl);
    raw[k + nl] = '\0';
    ku_utf8_repair(text, sizeof text, raw[0] ? raw : "/", sizeof raw);
  }
};

/* The first member of a node whose value the tree cannot hold as given: a
 * text with a NUL (it would be cut, and could then name another entry), or
 * an integer out of its field's range (its low bits would stand for another
 * value). NULL when there is none; *why tells which of the two. */
const char* member_fault(yyjson_val* v, const char** why) {
  static const char* const texts[] = {"name", "path", "title", "id"};
  for (const char* m : texts)
    if (holds_nul(yyjson_obj_get(v, m))) {
      *why = "holds a NUL byte";
      return m;
    }
  *why = "is out of range";
  yyjson_val* x = yyjson_obj_get(v, "folder");
  if (yyjson_is_int(x) && !fits_int32(x)) return "folder";
  x = yyjson_obj_get(v, "year");
  if (yyjson_is_int(x) && !fits_int32(x)) return "year";
  for (const char* m : {"size", "mtime_ms"}) {
    x = yyjson_obj_get(v, m);
    if (yyjson_is_int(x) && !fits_int64(x)) return m;
  }
  return NULL;
}

/* A folder below the root is listed by the walk under its parent's path,
 * '/' and its name, so a "path" member that says otherwise would make the
 * folder unreachable (listing it fails). It is taken only when it is that
 * path, or its parent's own path (a self-loop, which the layer rejects at
 * listing). */
bool folder_path_ok(const char* path, int64_t parent, const char* name) {
  const char* pp = T.nodes[parent].path;
  if (strcmp(path, pp) == 0) return true;
  const size_t pl = strcmp(pp, "/") == 0 ? 0 : strlen(pp);
  return strncmp(path, pp, pl) == 0 && path[pl] == '/' && strcmp(path + pl + 1, name) == 0;
}

/* The folder flag a node gets: 1 for the root and for a node with
 * "children", "folder" true makes it 1, an integer "folder" replaces it. */
int32_t folder_flag(yyjson_val* v, int64_t parent) {
  int32_t flag = (yyjson_obj_get(v, "children") != NULL || parent < 0) ? 1 : 0;
  yyjson_val* x = yyjson_obj_get(v, "folder");
  if (yyjson_is_true(x)) flag = 1;
  if (yyjson_is_int(x)) flag = (int32_t)yyjson_get_sint(x);
  return flag;
}

/* What a node must be before it is loaded: an object with a string name, no
 * member the tree cannot hold, and for a folder no "path" the walk cannot
 * list. */
int node_checks(yyjson_val* v, int64_t parent, int depth) {
  if (depth > kMaxDepth) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree deeper than %d", kMaxDepth);
  if (!yyjson_is_obj(v)) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: node is not an object");
  yyjson_val* jname = yyjson_obj_get(v, "name");
  if (!yyjson_is_str(jname)) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: node without string name");
  const char* why = NULL;
  if (const char* m = member_fault(v, &why))
    return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: \"%s\" %s at %s", m, why, node_where(parent, jname).text);
  yyjson_val* jpath = yyjson_obj_get(v, "path");
  if (parent >= 0 && yyjson_is_str(jpath) && folder_flag(v, parent) == 1 &&
      !folder_path_ok(yyjson_get_str(jpath), parent, yyjson_get_str(jname)))
    return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: folder at %s has a \"path\" the walk cannot list",
                       node_where(parent, jname).text);
  return KUFFA_OK;
}

int load_node(yyjson_val* v, int64_t parent, int depth) {
  int r = node_checks(v, parent, depth);
  if (r != KUFFA_OK) return r;
  yyjson_val* jname = yyjson_obj_get(v, "name");
  yyjson_val* jpath = yyjson_obj_get(v, "path");
  yyjson_val* kids = yyjson_obj_get(v, "children");

  int64_t idx = node_new();
  if (idx < 0) return oom();
  fnode* n = &T.nodes[idx];
  const char* name = yyjson_get_str(jname);
  if (!yyjson_is_str(jpath) && parent >= 0) {
    n->path = child_path(T.nodes[parent].path, name);
    if (n->path == NULL) return oom();
    n->name = n->path + strlen(n->path) - strlen(name);
  } else {
    n->name = ku_strdup(name);
    if (n->name == NULL) return oom();
    n->path = ku_strdup(yyjson_is_str(jpath) ? yyjson_get_str(jpath) : "/");
    if (n->path == NULL) return oom();
  }

  n->is_folder = folder_flag(v, parent);
  yyjson_val* x = yyjson_obj_get(v, "size");
  if (yyjson_is_int(x)) {
    n->size = yyjson_get_sint(x);
    if (n->size >= 0 || yyjson_obj_get(v, "raw_size") != NULL) n->fields |= F_SIZE;
  }
  x = yyjson_obj_get(v, "mtime_ms");
  if (yyjson_is_int(x) && yyjson_get_sint(x) >= 0) {
    n->mtime = yyjson_get_sint(x);
    n->fields |= F_MTIME;
  }
  yyjson_val* jtitle = yyjson_obj_get(v, "title");
  x = yyjson_obj_get(v, "year");
  if (yyjson_is_int(x)) {
    n->year = (int32_t)yyjson_get_sint(x);
    n->fields |= F_YEAR;
  }
  yyjson_val* jid = yyjson_obj_get(v, "id");
  if (yyjson_is_str(jtitle) || yyjson_is_str(jid)) {
    const char* t = yyjson_is_str(jtitle) ? yyjson_get_str(jtitle) : NULL;
    const char* i = yyjson_is_str(jid) ? yyjson_get_str(jid) : NULL;
    size_t tl = t ? strlen(t) + 1 : 0, il = i ? strlen(i) + 1 : 0;
    n->meta = (char*)ku_malloc(tl + il);
    if (n->meta == NULL) return oom();
    if (t) {
      memcpy(n->meta, t, tl);
      n->fields |= F_TITLE;
    }
    if (i) {
      memcpy(n->meta + tl, i, il);
      n->fields |= F_ID;
    }
  }
  if (node_link((uint32_t)idx, parent) != KUFFA_OK) return oom();

  if (kids != NULL) {
    if (!yyjson_is_arr(kids)) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: children is not an array");
    size_t i, max;
    yyjson_val* c;
    yyjson_arr_foreach(kids, i, max, c) {
      r = load_node(c, idx, depth + 1);
      if (r != KUFFA_OK) return r;
    }
  }
  return KUFFA_OK;
}

/* Creates the missing folder a generate entry names; its parent must exist. */
int make_target(const char* path, int64_t* out) {
  size_t n = normalise(path);
  char* norm = ku_strdup(g_lookup);
  if (norm == NULL) return oom();
  const char* slash = (const char*)memrchr(norm, '/', n);
  int64_t parent = 0;
  if (slash != NULL && slash != norm) {
    char prefix[kLookupMax];
    size_t pl = (size_t)(slash - norm);
    memcpy(prefix, norm, pl);
    prefix[pl] = '\0';
    parent = find_node(prefix);
  }
  if (parent < 0) {
    int r = kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: parent of '%s' missing", norm);
    ku_free(norm);
    return r;
  }
  int64_t idx = node_new();
  if (idx < 0) {
    ku_free(norm);
    return oom();
  }
  fnode* nd = &T.nodes[idx];
  nd->path = norm;
  nd->name = ku_strdup(slash ? slash + 1 : norm);
  nd->is_folder = 1;
  if (nd->name == NULL || node_link((uint32_t)idx, parent) != KUFFA_OK) return oom();
  *out = idx;
  return KUFFA_OK;
}

int generate_one(yyjson_val* e) {
  yyjson_val* jpath = yyjson_obj_get(e, "path");
  yyjson_val* jcount = yyjson_obj_get(e, "count");
  if (!yyjson_is_obj(e) || !yyjson_is_str(jpath) || !yyjson_is_int(jcount))
    return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: need path + count");
  /* Refused unless the whole integer is in range (a value of 2^32 + 5 is not 5). */
  if (!yyjson_is_uint(jcount) || yyjson_get_uint(jcount) > kGenerateMax)
    return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: count 0..%d", (int)kGenerateMax);
  uint32_t count = (uint32_t)yyjson_get_uint(jcount);
  if (holds_nul(jpath)) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: \"path\" holds a NUL byte");
  for (const char* m : {"folders", "size"}) {
    yyjson_val* v = yyjson_obj_get(e, m);
    if (yyjson_is_int(v) && !fits_int64(v))
      return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: \"%s\" is out of range", m);
  }
  yyjson_val* x = yyjson_obj_get(e, "folders");
  int64_t folders = yyjson_is_int(x) ? yyjson_get_sint(x) : 0;
  x = yyjson_obj_get(e, "size");
  int has_size = yyjson_is_int(x) && yyjson_get_sint(x) >= 0;
  int64_t size = has_size ? yyjson_get_sint(x) : -1;

  int64_t target = find_node(yyjson_get_str(jpath));
  if (target < 0) {
    int r = make_target(yyjson_get_str(jpath), &target);
    if (r != KUFFA_OK) return r;
  }
  if (!is_folder_node(&T.nodes[target])) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: not a folder");

  for (uint32_t i = 0; i < count; i++) {
    char name[32];
    int folder = (int64_t)i < folders;
    size_t k = 0;
    name[k++] = folder ? 'd' : 'f';
    k += ku_int_write(name + k, (int64_t)i, 6);
    if (!folder) {
      memcpy(name + k, ".bin", 4);
      k += 4;
    }
    name[k] = '\0';
    int64_t idx = node_new();
    if (idx < 0) return oom();
    fnode* nd = &T.nodes[idx];
    nd->path = child_path(T.nodes[target].path, name);
    if (nd->path == NULL) return oom();
    nd->name = nd->path + strlen(nd->path) - strlen(name);
    nd->is_folder = folder;
    if (!folder && has_size) {
      nd->size = size;
      nd->fields |= F_SIZE;
    }
    if (node_link((uint32_t)idx, target) != KUFFA_OK) return oom();
  }
  return KUFFA_OK;
}

int generate(yyjson_val* gen) {
  if (!yyjson_is_arr(gen)) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake generate: not an array");
  size_t i, max;
  yyjson_val* e;
  yyjson_arr_foreach(gen, i, max, e) {
    int r = generate_one(e);
    if (r != KUFFA_OK) return r;
  }
  return KUFFA_OK;
}

int cancel_seen(const kuffa_page* page) {
  return page->cancel != NULL && __atomic_load_n(page->cancel, __ATOMIC_RELAXED) != 0;
}

void fill_item(kuffa_item* it, const fnode* n) {
  uint32_t f = n->fields;
  if (!(g_caps & CAP_META)) f &= ~(F_TITLE | F_YEAR);
  if (!(g_caps & CAP_IDS)) f &= ~F_ID;
  it->fields = f;
  it->name = n->name;
  it->path = n->path;
  it->is_folder = n->is_folder;
  it->year = n->year;
  it->size = n->size;
  it->mtime_ms = n->mtime;
  it->title = node_title(n);
  it->backend_id = node_id(n);
  it->locator = NULL;
}

/* ---- The backend functions ---------------------------------------------- */

int fake_open(void*, const char* config_json) {
  g_calls[FAKE_OP_OPEN]++;
  if (g_fault[FAKE_OP_OPEN] != 0) return g_fault[FAKE_OP_OPEN];
  if (config_json == NULL) return KUFFA_ERR_INVALID_ARG;
  yyjson_read_err err;
  yyjson_doc* doc = yyjson_read_opts((char*)config_json, strlen(config_json), 0, ku_json_alc(), &err);
  if (doc == NULL)
    return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? KUFFA_ERR_OOM : KUFFA_ERR_BAD_CONFIG;
  g_page_limit = 0;
  yyjson_val* ps = yyjson_obj_get(yyjson_doc_get_root(doc), "page_size");
  if (ps != NULL) {
    if (!yyjson_is_uint(ps) || yyjson_get_uint(ps) == 0) {
      yyjson_doc_free(doc);
      return KUFFA_ERR_BAD_CONFIG;
    }
    g_page_limit = yyjson_get_uint(ps);
  }
  yyjson_doc_free(doc);
  if (T.n == 0 && kuffa_fake_load_tree(kDefaultTree) != KUFFA_OK) return KUFFA_ERR_OOM;
  g_is_open = 1;
  return KUFFA_OK;
}

int fake_list(void*, const char* path, kuffa_page* page) {
  g_calls[FAKE_OP_LIST]++;
  if (!g_is_open) return KUFFA_ERR_NOT_OPEN;
  if (page == NULL || page->items == NULL || path == NULL || page->cap == 0) return KUFFA_ERR_INVALID_ARG;

  uint64_t off = 0;
  if (page->cursor != NULL) {
    for (const char* c = page->cursor; *c; c++) {
      if (*c < '0' || *c > '9') return KUFFA_ERR_INVALID_ARG;
      uint64_t d = (uint64_t)(*c - '0');
      if (off > (UINT64_MAX - d) / 10) return KUFFA_ERR_INVALID_ARG;
      off = off * 10 + d;
    }
  }
  if (off == 0) {
    if (g_fault[FAKE_OP_LIST] != 0) return g_fault[FAKE_OP_LIST];
  } else {
    g_calls[FAKE_OP_LIST_NEXT]++;
    if (g_fault[FAKE_OP_LIST_NEXT] != 0) return g_fault[FAKE_OP_LIST_NEXT];
  }

  int64_t idx = find_node(path);
  if (idx < 0) return KUFFA_ERR_NOT_FOUND;
  const fnode* dir = &T.nodes[idx];
  if (!is_folder_node(dir)) return KUFFA_ERR_INVALID_ARG;
  if (off > dir->nkids) return KUFFA_ERR_INVALID_ARG;

  size_t limit = (g_page_limit > 0 && g_page_limit < page->cap) ? (size_t)g_page_limit : page->cap;
  int more = 0;
  page->count = 0;
  while (off < dir->nkids) {
    if (page->count == limit) {
      more = 1;
      break;
    }
    if (g_fault[FAKE_OP_CANCEL_AT] > 0 && (size_t)g_fault[FAKE_OP_CANCEL_AT] == page->count) {
      g_fault[FAKE_OP_CANCEL_AT] = 0;
      kuffa_cancel();
    }
    if (cancel_seen(page)) return KUFFA_ERR_CANCELLED;
    fill_item(&page->items[page->count], &T.nodes[dir->kids[off]]);
    page->count++;
    off++;
  }
  if (cancel_seen(page)) return KUFFA_ERR_CANCELLED;
  page->more = more;
  if (more) {
    g_cursor[ku_int_write(g_cursor, (int64_t)off)] = '\0';
    page->next_cursor = g_cursor;
  } else {
    page->next_cursor = NULL;
  }
  return KUFFA_OK;
}

int fake_stat(void*, const char* path, kuffa_item* out) {
  g_calls[FAKE_OP_STAT]++;
  if (!g_is_open) return KUFFA_ERR_NOT_OPEN;
  if (g_fault[FAKE_OP_STAT] != 0) return g_fault[FAKE_OP_STAT];
  if (!(g_caps & CAP_STAT)) return KUFFA_ERR_UNSUPPORTED;
  if (path == NULL || out == NULL) return KUFFA_ERR_INVALID_ARG;
  int64_t idx = find_node(path);
  if (idx < 0) return KUFFA_ERR_NOT_FOUND;
  fill_item(out, &T.nodes[idx]);
  return KUFFA_OK;
}

int fake_locator(void*, const char* path, char* out, size_t size) {
  g_calls[FAKE_OP_LOCATOR]++;
  if (!g_is_open) return KUFFA_ERR_NOT_OPEN;
  if (g_fault[FAKE_OP_LOCATOR] != 0) return g_fault[FAKE_OP_LOCATOR];
  if (path == NULL || out == NULL) return KUFFA_ERR_INVALID_ARG;
  int64_t idx = find_node(path);
  if (idx < 0) return KUFFA_ERR_NOT_FOUND;
  const fnode* n = &T.nodes[idx];
  if (is_folder_node(n)) return KUFFA_ERR_INVALID_ARG;
  size_t len = strlen(n->path);
  if (size < len + 8) return KUFFA_ERR_INVALID_ARG;
  memcpy(out, "fake://", 7);
  memcpy(out + 7, n->path, len + 1);
  return KUFFA_OK;
}

void fake_close(void*) { g_is_open = 0; }

}  // namespace

/* ======================================================================
 * Controls
 * ====================================================================== */

int kuffa_fake_register(void) {
  if (kuffa__find("fake") != NULL) kuffa__unregister("fake");
  kuffa_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = KUFFA_BACKEND_V1_SIZE;
  b.id = "fake";
  b.capabilities = g_caps;
  b.ctx = NULL;
  b.open = fake_open;
  b.list = fake_list;
  b.stat = fake_stat;
  b.locator = fake_locator;
  b.close = fake_close;
  return kuffa_register(&b);
}

int kuffa_fake_load_tree(const char* json) {
  if (json == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "fake tree: NULL");
  yyjson_read_err err;
  yyjson_doc* doc =
      yyjson_read_opts((char*)json, strlen(json), YYJSON_READ_ALLOW_INVALID_UNICODE, ku_json_alc(), &err);
  if (doc == NULL) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return oom();
    return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "fake tree: not JSON");
  }
  tree_free();
  yyjson_val* root = yyjson_doc_get_root(doc);
  int r = load_node(root, -1, 0);
  if (r == KUFFA_OK) {
    yyjson_val* gen = yyjson_obj_get(root, "generate");
    if (gen != NULL) r = generate(gen);
  }
  yyjson_doc_free(doc);
  if (r != KUFFA_OK) {
    tree_free();
    return r;
  }
  kuffa__clear_error();
  return KUFFA_OK;
}

int kuffa_fake_set_caps(uint32_t caps) {
  if (caps >= 32) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "unknown capability bits");
  g_caps = caps;
  return kuffa__find("fake") != NULL ? kuffa_fake_register() : KUFFA_OK;
}

int kuffa_fake_set_fault(int op, int value) {
  if (op == 0) {
    memset(g_fault, 0, sizeof g_fault);
    memset(g_calls, 0, sizeof g_calls);
    return KUFFA_OK;
  }
  if (op < 1 || op > kOps) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "unknown fault op %d", op);
  g_fault[op] = value;
  return KUFFA_OK;
}

int64_t kuffa_fake_calls(int op) { return op >= 1 && op <= kOps ? g_calls[op] : -1; }
