// The scan slot: one scan at a time, the calls refused while it runs, the
// snapshot a scan starts from, cancel and the core's part of shutdown; and
// the accessors through which the other rooms reach the few state fields
// they need.
#include <string.h>

#include "ku_state.h"

std::atomic<uint32_t> ku_settings_gen{0};

// ---- Calls refused while a scan runs ---------------------------------------

ku_no_scan_guard::ku_no_scan_guard() : held_(false) {
  {
    ku_guard g;
    ku_state& s = kumcat_state;
    while (s.exclusive_busy) pthread_cond_wait(&s.scan_done, &s.lock);
    if (!s.scan_active) {
      s.exclusive_busy = 1;
      held_ = true;
    }
  }
  if (!held_) ku_set_error("refused while a scan is running");
}

ku_no_scan_guard::~ku_no_scan_guard() {
  if (!held_) return;
  ku_guard g;
  kumcat_state.exclusive_busy = 0;
  pthread_cond_broadcast(&kumcat_state.scan_done);
}

// ---- The scan slot ----------------------------------------------------------

void ku_scan_snapshot_take(ku_scan_snapshot* snap) {
  ku_guard g;
  const ku_state& s = kumcat_state;
  snap->have_vault = s.have_vault;
  snap->armed = s.armed;
  snap->add_new_only = s.add_new_only;
  snap->correct_mode = s.correct_mode;
  snap->io_mode = s.io_mode;
  memcpy(snap->matcher_host, s.matcher_host, sizeof snap->matcher_host);
  memcpy(snap->backend_id, s.backend_id, sizeof snap->backend_id);
  memcpy(snap->backend_config, s.backend_config, sizeof snap->backend_config);
  snap->root_flag = s.walk_root[0] != '\0';
}

bool ku_scan_claim(void) {
  ku_guard g;
  ku_state& s = kumcat_state;
  // A guarded call that replaces what the scan reads finishes first.
  while (s.exclusive_busy) pthread_cond_wait(&s.scan_done, &s.lock);
  if (s.scan_active) return false;
  s.scan_active = 1;
  s.scan_thread = pthread_self();
  return true;
}

bool ku_scan_release(void) {
  ku_guard g;
  ku_state& s = kumcat_state;
  s.scan_active = 0;
  const bool pending = s.shutdown_pending != 0;
  s.shutdown_pending = 0;
  pthread_cond_broadcast(&s.scan_done);
  return pending;
}

void ku_cancel_set(void) {
  ku_guard g;
  kumcat_state.cancelled = 1;
  ku_settings_changed_locked();
}

bool ku_shutdown_enter(void (*cancel_outside)(void)) {
  ku_lock();
  ku_state& s = kumcat_state;
  // Wait for a running scan (cancelled first) and for a guarded call; the
  // reset then keeps both out until every room has reset too.
  while (s.scan_active || s.exclusive_busy) {
    if (s.scan_active) {
      s.cancelled = 1;
      ku_settings_changed_locked();
      if (pthread_equal(s.scan_thread, pthread_self())) {
        // Called from one of the running scan's own callbacks: the scan still
        // uses the state, so the reset runs when the scan returns.
        s.shutdown_pending = 1;
        ku_unlock();
        cancel_outside();
        return false;
      }
      ku_unlock();
      cancel_outside();
      ku_lock();
      if (!s.scan_active) continue;
    }
    pthread_cond_wait(&s.scan_done, &s.lock);
  }
  s.exclusive_busy = 1;
  ku_shared* released[KU_STATE_SHARED];
  state_reset_locked(released);
  ku_unlock();
  for (ku_shared* p : released) ku_unref(p);
  return true;
}

void ku_shutdown_leave(void) {
  {
    ku_guard g;
    kumcat_state.exclusive_busy = 0;
    pthread_cond_broadcast(&kumcat_state.scan_done);
  }
  ku_release_held();
}

void ku_use_simulated_io(void) {
  ku_guard g;
  kumcat_state.io_mode = 1;
  ku_settings_changed_locked();
}

// ---- State fields the other rooms need ---------------------------------------

void ku_last_code_store(int32_t rc) {
  ku_guard g;
  kumcat_state.last_code = rc;
}

void ku_scan_user_set(char* user) {
  char* old;
  {
    ku_guard g;
    old = kumcat_state.scan_user_id;
    kumcat_state.scan_user_id = user;
  }
  ku_free(old);
}

char* ku_scan_user_copy(bool* none) {
  ku_guard g;
  const char* u = kumcat_state.scan_user_id;
  *none = !u || !u[0];
  return *none ? nullptr : ku_strdup(u);
}

// Copies the NUL-terminated field into out, cut to fit.
static void copy_field(char* out, size_t size, const char* field, size_t field_size) {
  if (size == 0) return;
  const size_t n = strnlen(field, field_size < size ? field_size : size - 1);
  memcpy(out, field, n);
  out[n] = '\0';
}

void ku_walk_root_copy(char* out, size_t size) {
  ku_guard g;
  copy_field(out, size, kumcat_state.walk_root, sizeof kumcat_state.walk_root);
}

bool ku_vault_can_set(void) {
  ku_guard g;
  return kumcat_state.have_vault && kumcat_state.vault.set;
}

void ku_queue_secret_copy(char* out, size_t size) {
  ku_guard g;
  copy_field(out, size, kumcat_state.queue_secret, sizeof kumcat_state.queue_secret);
}

int32_t ku_writes_armed(void) {
  ku_guard g;
  return kumcat_state.armed;
}

void ku_transport_now(int32_t* mode, const talveros_io** io) {
  ku_guard g;
  *mode = kumcat_state.io_mode;
  *io = kumcat_state.io;
}

void ku_last_request_store(const char* masked, size_t len, size_t room, int64_t status) {
  {
    ku_guard g;
    if (masked && ku_text_rewrite_locked(kumcat_state.last_url, masked, len)) {
      kumcat_state.http_code = status;
      return;
    }
  }
  ku_text* fresh = masked ? ku_text_new(masked, len, len + room) : nullptr;
  ku_text* old = nullptr;
  {
    ku_guard g;
    kumcat_state.http_code = status;
    old = kumcat_state.last_url;
    kumcat_state.last_url = fresh;
  }
  ku_unref(old);
}
