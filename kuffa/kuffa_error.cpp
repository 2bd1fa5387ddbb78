/*
 * kuffa_error.cpp - the storage layer's last-error channel and its codes:
 * one text and one code, process-wide, written by the layer's helpers and by
 * backends that fail.
 *
 * C-style code on purpose, like the rest of the layer: nothing throws, and
 * all state is process-wide and unlocked.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kuffa_int.h"

namespace {

char g_err[1024];
int g_err_code;

const char* const kCodeText[] = {"ok",        "no_backend",  "not_open",  "not_found",
                                 "access",    "transport",   "unsupported", "cancelled",
                                 "bad_config", "invalid_arg", "oom"};

int vfail(int code, const char* fmt, va_list ap) {
  /* Formatted aside first, so an argument may be the current text itself. */
  char tmp[sizeof g_err];
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (n < 0) tmp[0] = '\0';
  memcpy(g_err, tmp, sizeof g_err);
  g_err_code = code;
  return code;
}

}  // namespace

int kuffa__fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfail(code, fmt, ap);
  va_end(ap);
  return r;
}

int kuffa_backend_fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfail(code, fmt, ap);
  va_end(ap);
  return r;
}

void kuffa__clear_error(void) {
  g_err[0] = '\0';
  g_err_code = 0;
}

const char* kuffa_last_error(void) { return g_err; }

int kuffa_last_code(void) { return g_err_code; }

const char* kuffa_strerror(int code) {
  long long m = code < 0 ? -(long long)code : (long long)code;
  return m <= KUFFA_ERR_OOM ? kCodeText[m] : "unknown";
}

int kuffa__map_code(int code, const char* op) {
  if ((unsigned)code > (unsigned)KUFFA_ERR_OOM)
    return kuffa__fail(KUFFA_ERR_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, code);
  return code;
}

int kuffa__describe(int r, const char* op, const char* subject) {
  if (r >= 1 && r <= KUFFA_ERR_OOM && g_err_code != r)
    kuffa__fail(r, "%s '%s': %s", op, subject ? subject : "", kuffa_strerror(r));
  return r;
}
