/*
 * ku_boundary.h - the one exception boundary, used by the exports that run
 * host code (kumcat_scan, kumcat_set_correction, kumcat_notify_scan_complete).
 *
 * The library itself throws nothing, but a host's vault, transport or logger
 * callback may. Whatever it throws stops at the boundary: everything the
 * export held is released by its owners on the way out, a message is
 * recorded and a result code returned. Nothing inside needs a try block.
 */
#ifndef KU_BOUNDARY_H
#define KU_BOUNDARY_H

#include <exception>
#include <new>

#include "ku_internal.h"

/* The code an export returns when a callback threw anything other than
 * std::bad_alloc (which gives KUMCAT_ERR_OOM). */
#define KU_ERR_CALLBACK_THREW KUMCAT_ERR_INVALID_ARG

/* Runs body (returning a result code) and turns any exception that leaves it
 * into a recorded message and a code. */
template <class Body>
int32_t ku_boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ku_set_error("%s", ku_errstr(KUMCAT_ERR_OOM));
    return KUMCAT_ERR_OOM;
  } catch (const std::exception& e) {
    // The host's text may be in any encoding; hosts read the last error as
    // UTF-8, so every byte that is not part of a well-formed character
    // becomes U+FFFD.
    char what[3 * 200 + 1];
    ku_utf8_repair(what, sizeof what, e.what() ? e.what() : "", 200);
    ku_set_error("a host callback threw an exception: %s", what);
    return KU_ERR_CALLBACK_THREW;
  } catch (...) {
    ku_set_error("a host callback threw an exception");
    return KU_ERR_CALLBACK_THREW;
  }
}

#endif /* KU_BOUNDARY_H */
