/*
 * kuffa_int.h - the storage layer's own internals: the helpers its modules
 * share (the kuffa__ functions) and the simulated backend's test controls
 * (capabilities, injected faults, call counters). The rest of the library
 * includes kuffa.h only; the layer's modules and its tests include this.
 */
#ifndef KUFFA_INT_H
#define KUFFA_INT_H

#include "kuffa.h"

/* ---- Last-error channel ------------------------------------------------ */
/* Records the formatted message with code and returns code. */
int kuffa__fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
/* Empties the last-error text and code. */
void kuffa__clear_error(void);

/* ---- Validation -------------------------------------------------------- */
/* 1 when the item passes validation (stat_mode: a lookup result, not a
 * listing entry), else 0 with the reason in *out_reason when not NULL. */
int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode,
                    const char** out_reason);

/* ---- Registry ---------------------------------------------------------- */
/* The registered backend with that id, or NULL. */
const kuffa_backend* kuffa__find(const char* id);
/* Removes the backend (closing it when open); 0, or 1 when not registered. */
int kuffa__unregister(const char* id);

/* ---- Listing codec ----------------------------------------------------- */
/* Makes text (heap, taken over) what kuffa_result_json returns. */
void kuffa__set_result_owned(char* text);

/* ---- Simulated backend: test controls ----------------------------------- */
enum {
  FAKE_OP_OPEN = 1,
  FAKE_OP_LIST = 2,
  FAKE_OP_LIST_NEXT = 3,
  FAKE_OP_STAT = 4,
  FAKE_OP_LOCATOR = 5,
  FAKE_OP_CANCEL_AT = 6
};
/* Sets the capability bits "fake" registers with (re-registers it if it is). */
int kuffa_fake_set_caps(uint32_t caps);
/* Makes operation op return value (0 clears it); op 0 clears every fault and
 * every call counter. For FAKE_OP_CANCEL_AT the value is the entry of the
 * next page at which the backend raises a cancel. */
int kuffa_fake_set_fault(int op, int value);
/* Calls of operation op since the counters were cleared, or -1 for an
 * unknown op. */
int64_t kuffa_fake_calls(int op);

#endif /* KUFFA_INT_H */
