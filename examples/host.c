/*
 * host.c - the smallest complete host of the media categorizer library.
 *
 * It keeps the vault in memory, uses the library's simulated storage and
 * services, scans a three-file tree twice and prints each file's outcome:
 * the first scan adds the records, the second finds them unchanged.
 *
 * Build: cc -std=c99 host.c -I include -L <build> -ltalveros-orlenda-media-categorizer
 */
#include <kumcat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- A vault: a small table of malloc'ed keys and values. The library
 * frees what get() and search_keys() hand out with free(), so they are
 * malloc'ed copies. */
#define MAX_PAIRS 256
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
  if (i < 0) return 1; /* absent */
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
  struct mem_vault* v = ctx;
  size_t plen = strlen(prefix), n = 0;
  int i;
  *out = NULL;
  *count = 0;
  if (v->n == 0) return 0;
  *out = malloc(sizeof(char*) * (size_t)v->n);
  if (!*out) return -1;
  for (i = 0; i < v->n; i++)
    if (strncmp(v->key[i], prefix, plen) == 0 && ((*out)[n] = copy(v->key[i])) != NULL) n++;
  *count = n;
  return 0;
}

static const char* outcome_name(int32_t o) {
  switch (o) {
    case KUMCAT_OUTCOME_ADDED: return "ADDED";
    case KUMCAT_OUTCOME_UPDATED: return "UPDATED";
    case KUMCAT_OUTCOME_UNCHANGED: return "UNCHANGED";
    case KUMCAT_OUTCOME_UNMATCHED: return "UNMATCHED";
    case KUMCAT_OUTCOME_ERROR: return "ERROR";
  }
  return "?";
}

static const char kTree[] =
    "{\"name\":\"\",\"children\":["
    "{\"name\":\"Movies\",\"children\":["
    "{\"name\":\"The.Matrix.1999.mkv\",\"size\":700000000},"
    "{\"name\":\"Mystery.Reel.mkv\",\"size\":100000}]},"
    "{\"name\":\"TV\",\"children\":["
    "{\"name\":\"Breaking.Bad.S01E02.mkv\",\"size\":350000000}]}]}";

int main(void) {
  static struct mem_vault store;
  kumcat_vault vault;
  int32_t rc, i, scan;
  int status = 0;

  memset(&vault, 0, sizeof vault);
  vault.struct_size = sizeof vault;
  vault.ctx = &store;
  vault.get = vault_get;
  vault.set = vault_set;
  vault.search_keys = vault_search;

  /* Storage and services: the simulated ones, scripted for this tree. */
  if (kumcat_use_fake() != KUMCAT_OK || kumcat_fake_load_tree(kTree) != KUMCAT_OK ||
      kumcat_set_backend("fake", "{}") != KUMCAT_OK || kumcat_set_vault(&vault) != KUMCAT_OK ||
      kumcat_set_matcher_host("https://matcher.example") != KUMCAT_OK ||
      kumcat_set_queue_credential("example-credential") != KUMCAT_OK || kumcat_arm_writes(1) != KUMCAT_OK) {
    fprintf(stderr, "setup failed: %s\n", kumcat_last_error());
    return 1;
  }
  ku_fake_set_matcher("The.Matrix.1999.mkv", "tt0133093", 200);
  ku_fake_set_tvshow("Breaking.Bad.S01E02.mkv", "tt0903747");

  for (scan = 1; scan <= 2 && status == 0; scan++) {
    rc = kumcat_scan("example-user", "example-config");
    if (rc != KUMCAT_OK) {
      fprintf(stderr, "scan %d failed (%d): %s\n", scan, rc, kumcat_last_error());
      status = 1;
      break;
    }
    printf("scan %d:\n", scan);
    for (i = 0; i < kumcat_result_count(); i++) {
      printf("  %-9s %-24s %s", outcome_name(kumcat_result_outcome(i)), kumcat_result_path(i),
             kumcat_result_imdb_id(i));
      if (kumcat_result_season(i) >= 0)
        printf(" S%02dE%02d", kumcat_result_season(i), kumcat_result_episode(i));
      printf("\n");
    }
  }

  kumcat_shutdown();
  for (i = 0; i < store.n; i++) {
    free(store.key[i]);
    free(store.value[i]);
  }
  return status;
}
