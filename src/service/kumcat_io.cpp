// The transport gate: every HTTP request of the library passes through here.
//
// The gate picks the transport (host record or simulated services), makes
// exactly one call with the lock released, records the status and the
// credential-masked URL, maps the outcome to a result code and releases both
// buffers the transport handed out through its own free_buf (the body once
// its reader is done with it).
#include "ku_service.h"

#include <string.h>

namespace {

// Releases one buffer through the transport; the gate refuses a record without
// free_buf before calling it, so fb is never null here.
inline void release(const talveros_io* io, void* p) { io->free_buf(io->ctx, p); }

// Room that the last URL's text gets beyond its value, so that the URLs of
// the next requests fit into it.
constexpr size_t kUrlRoom = 512;

// Stores the status and the masked URL in the diagnostics channel. A reader
// that holds the previous URL keeps it: the text goes with its last reference,
// and only a text no reader holds is written over.
void record_exchange(const char* url, size_t len, long status, bool plain) {
  char small[1024];
  ku_heap_text big;
  const char* masked = url;
  size_t mlen = len;
  if (!plain) masked = small;
  // Masking adds at most three bytes for every '=' in the URL, so one of
  // less than a quarter of the small buffer always fits it.
  if (!plain && len >= sizeof small / 4) {
    const size_t bound = ku_redacted_bound(url, len);
    if (bound > sizeof small) {
      big.reset(static_cast<char*>(ku_malloc(bound)));
      masked = big.get();  // null only when memory is gone: the URL reads as ""
    }
  }
  if (!plain) mlen = masked ? ku_redact_into(url, len, const_cast<char*>(masked)) : 0;
  ku_last_request_store(masked, mlen, kUrlRoom, static_cast<int64_t>(status));
}

}  // namespace

int32_t ku_http_get(const char* url, kubuf* body_out) { return ku_http_get_status(url, body_out, nullptr); }

int32_t ku_http_get_status(const char* url, kubuf* body_out, int64_t* status_out) {
  int32_t mode;
  const talveros_io* io;
  ku_transport_now(&mode, &io);
  if (!url) url = "";
  ku_body body;
  int32_t rc = ku_http_request(mode, io, url, strlen(url), body_out ? &body : nullptr, status_out);
  if (rc != KUMCAT_OK || !body_out) return rc;
  if (ku_buf_add(body_out, body.text(), body.size()) != 0) rc = KUMCAT_ERR_OOM;
  body.release();
  return rc;
}

bool ku_url_plain(const char* origin, const char* path, const char* suffix) {
  if (!origin || !path || !suffix || (suffix[0] && suffix[0] != '&')) return false;
  // One byte stands for the escaped value: it adds no '=' and no '&'.
  char url[1024], masked[4 * sizeof url];
  const size_t ol = strlen(origin), pl = strlen(path), sl = strlen(suffix);
  if (ol >= sizeof url || pl >= sizeof url || sl >= sizeof url || ol + pl + 1 + sl >= sizeof url) return false;
  memcpy(url, origin, ol);
  memcpy(url + ol, path, pl);
  url[ol + pl] = 'x';
  memcpy(url + ol + pl + 1, suffix, sl + 1);
  const size_t len = ol + pl + 1 + sl;
  return ku_redact_into(url, len, masked) == len && memcmp(url, masked, len) == 0;
}

int32_t ku_http_request(int32_t mode, const talveros_io* io, const char* url, size_t url_len, ku_body* body_out,
                        int64_t* status_out, bool url_plain) {
  if (status_out) *status_out = 0;
  if (mode == 1)
    io = ku_fake_io();
  else if (mode != 0)
    io = nullptr;

  if (mode < 0) return ku_fail(KUMCAT_ERR_NO_IO, "no io backend — call kumcat_use_curl/use_fake/set_io");
  if (!io) return ku_fail(KUMCAT_ERR_NO_IO, "no io backend installed");
  if (!io->http_get) return ku_fail(KUMCAT_ERR_NO_IO, "io backend has no http_get");
  // The buffers the transport hands out can only be given back through its
  // free_buf; without one every call would leak them.
  if (!io->free_buf) return ku_fail(KUMCAT_ERR_NO_IO, "io backend has no free_buf");
  if (!url) {
    url = "";
    url_len = 0;
  }

  char* body = nullptr;
  char* err = nullptr;
  long status = 0;
  int32_t rc = io->http_get(io->ctx, url, &body, &status, &err);

  record_exchange(url, url_len, status, url_plain);
  if (status_out) *status_out = static_cast<int64_t>(status);

  if (rc != 0 && mode == 1 && ku_fake_answer_oom_take()) {
    release(io, err);
    release(io, body);
    return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));
  }
  if (rc != 0) {
    // The transport's message is outside text that may echo the URL: mask any
    // credential value in it as the stored URL is masked.
    if (err) {
      char* masked = ku_redact_url(err);
      ku_set_error("transport: %s", masked ? masked : "");
      ku_free(masked);
    } else {
      ku_set_error("transport: %s", "unknown io failure");
    }
    release(io, err);
    release(io, body);
    return KUMCAT_ERR_TRANSPORT;
  }
  release(io, err);

  int64_t code = static_cast<int64_t>(status);
  if (code < 200 || code > 299) {
    release(io, body);
    return code >= 500 ? KUMCAT_ERR_MATCHER_DOWN : KUMCAT_ERR_HTTP;
  }

  if (body_out)
    body_out->hold(io, body);
  else
    release(io, body);
  return KUMCAT_OK;
}
