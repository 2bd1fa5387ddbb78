/*
 * host_storage.c - a host that scans a real folder through its own storage.
 *
 * The library opens no file itself: this host hands it the folder through a
 * kumcat_storage record whose list() reads one page of a directory at a
 * time (open, fdopendir, readdir, fstatat), so nothing is ever held for
 * the whole tree. The cursor is the number of entries already handed over
 * (each page reads the folder again from its start: simple, and right as
 * long as the folder does not change during the scan). Symbolic links and
 * anything that is neither a file nor a folder are left out.
 * A folder that cannot be opened is reported as KUMCAT_STORAGE_UNREADABLE:
 * the scan skips it and counts it. Vault and services are as small as they
 * can be: an in-memory table and the library's simulated services, which
 * know one title.
 *
 * Usage: kumcat-example-storage FOLDER
 * Build: cc -std=c99 host_storage.c -I include -L <build> -ltalveros-orlenda-media-categorizer
 */
#define _POSIX_C_SOURCE 200809L
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kumcat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- The storage: a folder of the real file system. */
struct disk {
  char base[4096];  /* the folder scanned; the library's "/" */
  char names[256][256]; /* the names of the page being handed over */
  char cursor[32];
};

/* The real path of a folder the library names (its "/" is base). */
static int real_path(const struct disk* d, const char* path, char* out, size_t n) {
  int w = snprintf(out, n, "%s%s", d->base, path);
  return w < 0 || (size_t)w >= n ? -1 : 0;
}

static int32_t disk_open(void* ctx, const char* config_json) {
  (void)ctx;
  (void)config_json; /* this storage takes no configuration */
  return 0;
}

static int32_t disk_list(void* ctx, const char* path, kumcat_storage_page* page) {
  struct disk* d = ctx;
  char real[8192];
  long skip = page->cursor ? atol(page->cursor) : 0, seen = 0;
  size_t cap = page->cap < 256 ? page->cap : 256;
  int fd;
  DIR* dir;
  struct dirent* e;

  if (real_path(d, path, real, sizeof real) != 0) return KUMCAT_STORAGE_UNREADABLE;
  fd = open(real, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno == EACCES || errno == ENOENT ? KUMCAT_STORAGE_UNREADABLE : 5;
  dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return 5;
  }
  while ((e = readdir(dir)) != NULL) {
    struct stat st;
    kumcat_storage_entry* out;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (seen++ < skip) continue;
    if (page->count == cap) {
      page->more = 1;
      break;
    }
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; /* gone meanwhile */
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    out = &page->entries[page->count];
    snprintf(d->names[page->count], sizeof d->names[0], "%s", e->d_name);
    out->name = d->names[page->count];
    out->is_folder = S_ISDIR(st.st_mode);
    if (!out->is_folder) {
      out->fields = KUMCAT_ENTRY_SIZE;
      out->size = (int64_t)st.st_size;
      if (st.st_mtime >= 0) {
        out->fields |= KUMCAT_ENTRY_MTIME;
        out->mtime_ms = (int64_t)st.st_mtime * 1000;
      }
    }
    page->count++;
  }
  closedir(dir);
  if (page->more) {
    snprintf(d->cursor, sizeof d->cursor, "%ld", skip + (long)page->count);
    page->next_cursor = d->cursor;
  }
  return KUMCAT_STORAGE_OK;
}

/* ---- A vault: a small table of malloc'ed keys and values (the library
 * frees what get() and search_keys() hand out). */
#define MAX_PAIRS 1024
struct mem_vault {
  char* key[MAX_PAIRS];
  char* value[MAX_PAIRS];
  int n;
};

static char* copy(const char* s) {
  size_t n = strlen(s) + 1;
  char* p = malloc(n);
  if (p) memcpy(p, s, n);
  return p;
}

static int find(struct mem_vault* v, const char* key) {
  int i;
  for (i = 0; i < v->n; i++)
    if (strcmp(v->key[i], key) == 0) return i;
  return -1;
}

static int32_t vault_get(void* ctx, const char* key, char** out) {
  struct mem_vault* v = ctx;
  int i = find(v, key);
  *out = NULL;
  if (i < 0) return 1;
  *out = copy(v->value[i]);
  return *out ? 0 : -1;
}

static int32_t vault_set(void* ctx, const char* key, const char* value) {
  struct mem_vault* v = ctx;
  int i = find(v, key);
  char* nv = copy(value);
  if (!nv) return -1;
  if (i >= 0) {
    free(v->value[i]);
    v->value[i] = nv;
    return 0;
  }
  if (v->n == MAX_PAIRS || !(v->key[v->n] = copy(key))) {
    free(nv);
    return -1;
  }
  v->value[v->n++] = nv;
  return 0;
}

static int32_t vault_search(void* ctx, const char* prefix, char*** out, size_t* count) {
  (void)ctx;
  (void)prefix;
  *out = NULL;
  *count = 0;
  return 0;
}

int main(int argc, char** argv) {
  static struct disk disk;
  static struct mem_vault store;
  kumcat_storage storage;
  kumcat_vault vault;
  int32_t rc, i;
  size_t n;

  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  n = strlen(argv[1]);
  while (n > 1 && argv[1][n - 1] == '/') n--;
  if (n >= sizeof disk.base) return 2;
  memcpy(disk.base, argv[1], n);

  memset(&storage, 0, sizeof storage);
  storage.struct_size = KUMCAT_STORAGE_V1_SIZE;
  storage.ctx = &disk;
  storage.open = disk_open;
  storage.list = disk_list;
  memset(&vault, 0, sizeof vault);
  vault.struct_size = sizeof vault;
  vault.ctx = &store;
  vault.get = vault_get;
  vault.set = vault_set;
  vault.search_keys = vault_search;

  if (kumcat_use_fake() != KUMCAT_OK || kumcat_set_storage("disk", &storage) != KUMCAT_OK ||
      kumcat_set_backend("disk", NULL) != KUMCAT_OK || kumcat_set_vault(&vault) != KUMCAT_OK ||
      kumcat_set_matcher_host("https://matcher.example") != KUMCAT_OK ||
      kumcat_set_queue_credential("example-credential") != KUMCAT_OK || kumcat_arm_writes(1) != KUMCAT_OK) {
    fprintf(stderr, "setup failed: %s\n", kumcat_last_error());
    return 1;
  }
  ku_fake_set_matcher("The.Matrix.1999.mkv", "tt0133093", 200);

  rc = kumcat_scan("example-user", "example-config");
  if (rc != KUMCAT_OK) {
    fprintf(stderr, "scan failed (%d): %s\n", rc, kumcat_last_error());
    kumcat_shutdown();
    return 1;
  }
  for (i = 0; i < kumcat_result_count(); i++)
    printf("%d %s %s\n", kumcat_result_outcome(i), kumcat_result_key(i), kumcat_result_imdb_id(i));
  for (i = 0; i < kumcat_warning_count(); i++) printf("warning: %s\n", kumcat_warning(i));
  printf("left out: %lld (unreadable %lld), empty files: %lld\n", (long long)kumcat_left_out(KUMCAT_LEFT_OUT_ALL),
         (long long)kumcat_left_out(KUMCAT_LEFT_OUT_UNREADABLE), (long long)kumcat_left_out(KUMCAT_LEFT_OUT_EMPTY));

  kumcat_shutdown();
  for (i = 0; i < store.n; i++) {
    free(store.key[i]);
    free(store.value[i]);
  }
  return 0;
}
