/*
 * ku_service.h - what the service client offers the scan: the transport gate,
 * URL escaping and masking, the title matcher, the media-index tables, the
 * scan-completed message and the simulated services.
 * Nothing here is exported from the shared object.
 */
#ifndef KU_SERVICE_H
#define KU_SERVICE_H

#include <string.h>

#include "../core/ku_core.h"


/* Compiled-in service origins (overridable at configure time). */
#ifndef KU_ACCOUNT_BASE_URL
#define KU_ACCOUNT_BASE_URL "https://account.talveros-orlenda.example"
#endif
#ifndef KU_MEDIAINDEX_BASE_URL
#define KU_MEDIAINDEX_BASE_URL "https://mediaindex.talveros-orlenda.example"
#endif

/* ---- URL escaping and masking ---------------------------------------- */

char* ku_query_escape(const char* s);
/* The length of the n bytes at s once escaped for a query, and the escaping
 * written at out (that many bytes, no NUL); returns the end. */
size_t ku_query_escaped_len(const char* s, size_t n);
char* ku_query_escape_into(char* out, const char* s, size_t n);
char* ku_redact_url(const char* url);
/* The most bytes the masked form of the len bytes of url takes (NUL
 * included), and the masked form written at out; returns its length. */
size_t ku_redacted_bound(const char* url, size_t len);
size_t ku_redact_into(const char* url, size_t len, char* out);

/* ======================================================================
 * Service client
 * ====================================================================== */

/* A response body as the transport handed it out; it goes back through the
 * transport's free_buf when the body is released (or goes). Release it as
 * soon as it has been read: free_buf is host code. */
class ku_body {
 public:
  ku_body() = default;
  ~ku_body() { release(); }
  ku_body(const ku_body&) = delete;
  ku_body& operator=(const ku_body&) = delete;
  const char* text() const { return p_ ? p_ : ""; }
  size_t size() const { return n_; }
  /* Takes the transport's buffer p (null allowed: it still goes back). */
  void hold(const talveros_io* io, char* p) {
    release();
    io_ = io;
    p_ = p;
    n_ = p ? strlen(p) : 0;
  }
  void release() {
    if (!io_) return;
    const talveros_io* io = io_;
    char* p = p_;
    io_ = nullptr;
    p_ = nullptr;
    n_ = 0;
    io->free_buf(io->ctx, p);
  }

 private:
  const talveros_io* io_ = nullptr;
  char* p_ = nullptr;
  size_t n_ = 0;
};

/* The gate itself: one request through the transport of mode and io (as the
 * state holds them), the status and the masked URL recorded, the outcome
 * mapped to a code. On success the body is handed over in body_out (null:
 * released at once); status_out (may be null) receives this request's own
 * status, 0 when the transport was not reached. url_plain: the caller knows
 * that masking leaves url as it is (ku_url_plain), so it is recorded as it
 * is. */
int32_t ku_http_request(int32_t mode, const talveros_io* io, const char* url, size_t url_len, ku_body* body_out,
                        int64_t* status_out, bool url_plain = false);
/* true when masking leaves every URL made of origin and path, a value
 * escaped for the query, and suffix as it is. The escaped value holds no '='
 * and no '&', so a credential key can end only in the parts around it;
 * suffix must be empty or begin with '&' (no key holds one), so what comes
 * before it cannot join a key in it. */
bool ku_url_plain(const char* origin, const char* path, const char* suffix);
/* The one gate through which every HTTP request passes. */
int32_t ku_http_get(const char* url, kubuf* body_out);
/* The same, also handing back this request's own status (0 when the
 * transport was not reached): the shared last status may already belong to
 * a request made meanwhile on another thread. */
int32_t ku_http_get_status(const char* url, kubuf* body_out, int64_t* status_out);

int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out);
int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out);
/* The same with a scan's settings: the transport and the matcher host come
 * from s. */
int32_t ku_match_file_with(const ku_settings& s, const char* name_for_lookup, int32_t* is_tv_out,
                           char** imdb_out);
int32_t ku_is_movie_with(const ku_settings& s, const char* imdb_id, int32_t* is_movie_out);
/* ku_match_file_with handing the id back in imdb_out (emptied first) in
 * place of a heap text; imdb_out keeps its room from call to call. */
int32_t ku_match_file_into(const ku_settings& s, const char* name_for_lookup, size_t name_len, int32_t* is_tv_out,
                           kubuf* imdb_out);
/* ku_is_movie_with for the id_len bytes at imdb_id (holding no NUL). */
int32_t ku_is_movie_n(const ku_settings& s, const char* imdb_id, size_t id_len, int32_t* is_movie_out);

void ku_matcher_state_reset(void);
int32_t ku_corrections_load(void);
const char* ku_corrections_get(const char* hash_str);
int32_t ku_find_indexed(const char* user_id, const char* cfg_id);
int32_t ku_indexed_has(const char* key);
int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id);

const talveros_io* ku_fake_io(void);
/* true when the last failed request of the simulated services on this
 * thread failed because its answer could not be copied; clears the note. */
bool ku_fake_answer_oom_take(void);
void ku_fake_state_clear(void);
/* The simulated key/value store (0 found/stored, 1 absent, -1 failure). */
int32_t ku_fake_kv_get(const char* key, char** out_value);
int32_t ku_fake_kv_set(const char* key, const char* value);
int32_t ku_fake_kv_search(const char* prefix, char*** out_keys, size_t* out_count);

#endif /* KU_SERVICE_H */
