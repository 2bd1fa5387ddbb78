/*
 * ku_state.h - the core's one process-wide state record. Only the core's
 * own files include this; the other rooms reach the few fields they need
 * through the accessors of ku_core.h.
 */
#ifndef KU_STATE_H
#define KU_STATE_H

#include "ku_core.h"


/* Field initialisers give the load-time values; the record is constant-
 * initialised, so it is valid before any code of the library runs. */
typedef struct ku_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int32_t io_mode = -1; /* -1 none, 0 host transport, 1 simulated services */
  const talveros_io* io{};
  kumcat_vault vault{};
  int32_t have_vault{};
  kumcat_log_fn logger{};
  void* logger_ud{};
  char matcher_host[256]{};
  char queue_secret[256]{};
  int32_t max_depth = 32;
  char** include_paths{};
  int32_t n_include{};
  char** exclude_paths{};
  int32_t n_exclude{};
  char** video_exts{};
  int32_t n_video_exts{};
  /* Cleaned forms of the rules, made once when a list is set; entries whose
   * cleaned form is empty are left out. */
  char** include_clean{};
  size_t* include_clean_len{};
  int32_t n_include_clean{};
  char** exclude_clean{};
  size_t* exclude_clean_len{};
  int32_t n_exclude_clean{};
  int32_t add_new_only{};
  int32_t correct_mode{};
  int32_t armed{};
  int32_t episode_reading{}; /* KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE */
  int32_t cancelled{};
  int32_t last_code{};
  char* scan_user_id{}; /* heap text: the whole user id of the last scan, or null */
  char backend_id[64]{};
  char backend_config[512]{};
  char walk_root[512]{};
  int64_t http_code{};
  /* The values below are shared with readers (one reference each); null
   * when there is none. */
  ku_text* last_url{};
  ku_text* last_error{};
  ku_store* results{};  /* the results of the last scan */
  ku_store* warnings{};
  /* Scan bookkeeping: one scan at a time; kumcat_shutdown waits for it. */
  int32_t scan_active{};
  pthread_t scan_thread{};
  int32_t shutdown_pending{};
  /* 1 while a ku_no_scan_guard (or kumcat_shutdown's reset) runs: no scan
   * starts meanwhile. */
  int32_t exclusive_busy{};
  /* Broadcast when a scan or an exclusive call ends. */
  pthread_cond_t scan_done = PTHREAD_COND_INITIALIZER;
} ku_state;

/* The one process-wide record. Guard every access with ku_lock/ku_unlock. */
extern ku_state kumcat_state;


/* Resets every field of kumcat_state to its initial value; lock held. The
 * state's shared values are handed to the caller in out, to be released with
 * ku_unref once the lock is released. */
#define KU_STATE_SHARED 4
void state_reset_locked(ku_shared* out[KU_STATE_SHARED]);

#endif /* KU_STATE_H */
