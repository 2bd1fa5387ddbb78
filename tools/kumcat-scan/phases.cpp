// The phases of one scan: the library set up over the tree, the vault and
// the services, the scan, and what it found told and printed.
#include <kumcat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "corrections.h"
#include "ku_toolkit.h"
#include "left_out.h"
#include "prune.h"
#include "run.h"

namespace kscan {

// The exit status once standard output is flushed: 1 when it could not be
// written, whatever the run's own status was.
int finish_output(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (errno != EPIPE) say_error("cannot write the output: %s", strerror(errno));
    return kExitInternal;
  }
  return status;
}


namespace {

constexpr char kNotificationFailed[] = "scan-complete notification failed: ";

// The library's warning about a failed scan-completed message names the
// result code, whose text for a 500-class answer speaks of the matcher and
// a halted scan; neither is so. The transport's own reason replaces it.
std::string notification_warning(const std::string& w, const std::string& transport_reason) {
  if (!transport_reason.empty()) return kNotificationFailed + transport_reason;
  std::string code = w.substr(sizeof kNotificationFailed - 1);
  if (code == kumcat_strerror(KUMCAT_ERR_MATCHER_DOWN)) return std::string(kNotificationFailed) + "a 500-class answer";
  return w;
}

void log_to_stderr(const char* line, void*) { fprintf(stderr, "kumcat: %s\n", printable(line ? line : "").c_str()); }

int setup_failure(const std::string& what) {
  std::string e = kumcat_last_error();
  say_error("%s: %s", what.c_str(), printable(e.empty() ? "refused" : e).c_str());
  return kExitSetup;
}

int usage_failure(const std::string& what) {
  std::string e = kumcat_last_error();
  say_error("%s: %s", what.c_str(), printable(e.empty() ? "refused" : e).c_str());
  return kExitUsage;
}

// First line of the credential file, without its line end. A file that
// others may read is used, with a warning (as ssh does for a key).
bool read_credential(const std::string& path, std::string* secret, std::string* why) {
  std::string text;
  if (!read_file(path, &text, why, 4096)) return false;
  size_t end = text.find_first_of("\r\n");
  *secret = text.substr(0, end);
  text.assign(text.size(), '\0');
  if (secret->empty()) {
    *why = "the first line is empty";
    return false;
  }
  // The library takes the credential as a C text: a NUL would end it early.
  if (secret->find('\0') != std::string::npos) {
    secret->assign(secret->size(), '\0');
    secret->clear();
    *why = "the first line holds a NUL byte";
    return false;
  }
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    const char* who = (st.st_mode & 070) && (st.st_mode & 007) ? "group and others"
                      : (st.st_mode & 070)                     ? "its group"
                                                               : "others";
    say_warning("credential file %s may be read by %s (mode %04o); make it private with chmod 600",
                printable(path).c_str(), who, static_cast<unsigned>(st.st_mode & 07777));
  }
  return true;
}

// The CA certificates of --cacert ("-": standard input), read before the
// scan so that a missing, unreadable or empty file, or one without a PEM
// certificate, is refused before any request.
bool read_ca_file(const std::string& path, std::string* pem, std::string* why) {
  if (!read_file(path, pem, why, size_t{4} << 20)) return false;
  if (pem->empty()) {
    *why = path == "-" ? "the input is empty" : "the file is empty";
    return false;
  }
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      pem->find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos) {
    pem->clear();
    *why = "no PEM certificate in it (a line -----BEGIN CERTIFICATE-----)";
    return false;
  }
  return true;
}

std::vector<const char*> c_list(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (const auto& s : v) out.push_back(s.c_str());
  return out;
}

// Hands the scan options to the library, which checks each value; a refusal
// is a bad command line. Runs before any input is read.
int apply_scan_options(const Options& o) {
  if (!o.matcher_host.empty() && kumcat_set_matcher_host(o.matcher_host.c_str()) != KUMCAT_OK)
    return usage_failure("--matcher-host");
  // The root is a path of the tree as the rules are, with or without its
  // leading '/'.
  if (o.root_set && kumcat_set_walk_root(("/" + cleaned_rule(o.root)).c_str()) != KUMCAT_OK)
    return usage_failure("--root");
  if (o.max_depth_set && kumcat_set_max_depth(static_cast<int32_t>(o.max_depth)) != KUMCAT_OK)
    return usage_failure("--max-depth");
  auto inc = c_list(o.include), exc = c_list(o.exclude), ext = c_list(o.ext);
  const struct {
    const char* opt;
    const std::vector<const char*>& list;
    int32_t (*set)(const char* const*, int32_t);
  } lists[] = {
      {"--include", inc, kumcat_set_include_paths},
      {"--exclude", exc, kumcat_set_exclude_paths},
      {"--ext", ext, kumcat_set_video_extensions},
  };
  for (const auto& l : lists) {
    if (l.list.empty()) continue;
    int32_t rc = l.set(l.list.data(), static_cast<int32_t>(l.list.size()));
    if (rc == KUMCAT_ERR_OOM) {
      say_error("%s: out of memory", l.opt);
      return kExitInternal;
    }
    if (rc != KUMCAT_OK) return usage_failure(l.opt);
  }
  if (kumcat_set_add_new_only(o.add_new_only) != KUMCAT_OK) return usage_failure("--add-new-only");
  if (kumcat_set_correct_mode(o.correction_mode) != KUMCAT_OK) return usage_failure("--correction-mode");
  if (kumcat_set_episode_reading(o.episodes_wide ? KUMCAT_EPISODES_WIDE : KUMCAT_EPISODES_FIXED) != KUMCAT_OK)
    return usage_failure("--episodes");
  return kExitOk;
}

// The counters and headline of the run. Files whose records were lost with
// a group count as errors, not as stored.
Summary make_summary(const Options& o, const Ending& end, const Results& results,
                     std::vector<LeftOutReason> left_out, long long cached) {
  kumcat_stats_t st;
  memset(&st, 0, sizeof st);
  st.struct_size = sizeof st;
  kumcat_stats(&st);
  Summary s;
  s.user = o.user;
  s.config_id = o.config_id;
  long long lost = 0;
  for (int32_t i = 0, n = results.count(); i < n && !end.not_stored.empty(); i++) {
    int32_t oc = kumcat_result_outcome(i);
    if ((oc == KUMCAT_OUTCOME_ADDED || oc == KUMCAT_OUTCOME_UPDATED) && end.not_stored.count(kumcat_result_key(i))) {
      (oc == KUMCAT_OUTCOME_ADDED ? st.added : st.updated)--;
      st.errors++;
      lost++;
    }
  }
  s.added = st.added;
  s.updated = st.updated;
  s.unchanged = st.unchanged;
  s.unmatched = st.unmatched;
  s.errors = st.errors;
  s.not_stored = std::max<long long>(lost, static_cast<long long>(end.not_stored.size()));
  s.left_out = left_out_total(left_out);
  s.left_out_by = std::move(left_out);
  s.walked = st.walked;
  s.depth = st.depth_max;
  s.cached = cached;
  s.real_services = !o.matcher_host.empty();
  if (end.vault_failed) {
    s.status = "failed";
    s.headline = std::string("scan failed: ") + kumcat_strerror(KUMCAT_ERR_VAULT);
  } else if (end.cancelled()) {
    s.status = "interrupted";
    s.headline = "scan interrupted: what it reached";
  } else if (end.rc == KUMCAT_OK) {
    s.headline = "scan completed: user " + printable(o.user) + ", config " + printable(o.config_id);
  } else {
    s.status = "failed";
    s.headline = std::string("scan failed: ") + kumcat_strerror(end.rc);
  }
  return s;
}

// Stale records: only a completed scan that saw the whole tree knows which
// records no file has any more. What the scan left out by rule (hidden
// names, empty files, entries no record can exist for) does not stop it.
void prune_after_scan(const Options& o, Ending& end, SqliteVault* vault, const std::string& vault_name,
                      Summary* summary) {
  if (!end.completed()) {
    say_record_warning("not pruning: the scan did not complete");
    return;
  }
  long long unseen = std::max<long long>(left_out_unseen(summary->left_out_by), kumcat_left_out(KUMCAT_LEFT_OUT_ALL));
  if (unseen > 0) {
    std::string why;
    for (const LeftOutReason& r : summary->left_out_by)
      if (r.unseen && r.count > 0) why += (why.empty() ? "" : ", ") + std::string(r.label) + " " + std::to_string(r.count);
    say_record_warning("not pruning: %lld entries of the tree were left out of the scan (%s), and their records "
                       "would be lost", unseen, why.c_str());
    return;
  }
  std::vector<PruneRow> rows;
  long long keyless = 0;
  std::string why;
  if (!prune_stale(vault, o.user, o.dry_run, &rows, &keyless, &why)) {
    say_error("vault %s: cannot prune: %s", vault_name.c_str(), printable(why).c_str());
    end.vault_failed = true;
    return;
  }
  if (keyless > 0)
    say_warning("%lld media records of user %s have no \"Key\" member and were kept", keyless, printable(o.user).c_str());
  if (o.dry_run) {
    summary->would_prune = static_cast<long long>(rows.size());
    summary->prunable = std::move(rows);
  } else {
    summary->pruned = static_cast<long long>(rows.size());
  }
}

const char* input_name(const std::string& path) { return path == "-" ? "(standard input)" : nullptr; }

std::string shown_path(const std::string& path) {
  const char* n = input_name(path);
  return n ? n : printable(path);
}
// ---- Before the scan --------------------------------------------------------

}  // namespace

// The scan options go to the library before any input is read; from then on
// signals go to the monitor thread, and a signal during the scan cancels it
// and cuts the request in flight short. The secrets are read next.

int prepare_run(Run& r) {
  const Options& o = r.o;
  if (int st = apply_scan_options(o); st != kExitOk) return st;
  Monitor::block_signals();
  signal(SIGPIPE, SIG_IGN);
  CurlTransport* curl = &r.curl;
  r.monitor.start(!o.quiet && isatty(STDERR_FILENO), [curl] {
    kumcat_cancel();
    curl->abort();
  });
  say_verbose("signal handling ready");

  std::string why;
  if (!o.credential_file.empty() && !read_credential(o.credential_file, &r.secret, &why)) {
    say_error("cannot read credential file %s: %s", shown_path(o.credential_file).c_str(), why.c_str());
    return kExitInput;
  }
  if (!o.curl.ca_file.empty() && !read_ca_file(o.curl.ca_file, &r.o.curl.ca_pem, &why)) {
    say_error("cannot read CA certificates %s: %s", shown_path(o.curl.ca_file).c_str(), why.c_str());
    return kExitInput;
  }
  return kExitOk;
}

namespace {

// The tree. A real folder is read as the scan lists it.
int read_tree(Run& r) {
  const Options& o = r.o;
  std::string why;
  switch (o.source) {
    case Options::kTree:
      if (!tree_from_file(o.source_arg, &r.doc, &why)) {
        say_error("cannot read tree %s: %s", shown_path(o.source_arg).c_str(), why.c_str());
        return kExitInput;
      }
      break;
    case Options::kDir:
      if (!r.dir.open(o.source_arg, o.hidden, o.root, &why)) {
        say_error("cannot read folder %s: %s", printable(o.source_arg).c_str(), why.c_str());
        return kExitInput;
      }
      break;
    case Options::kGenerate:
      if (!tree_from_generate(o.generate, &r.doc, &r.pool, &why)) {
        say_error("cannot generate a library: %s", why.c_str());
        return kExitInternal;
      }
      break;
    case Options::kNone:
      return kExitUsage;
  }
  for (const std::string& w : r.doc.warnings) say_warning("%s", w.c_str());
  r.monitor.set_total(r.doc.files);
  return kExitOk;
}

}  // namespace

// The tree, the vault, and the tree loaded into the simulated storage; the
// checks of --correct and --exclude against the tree come last.
int prepare_storage(Run& r) {
  const Options& o = r.o;
  if (int st = read_tree(r); st != kExitOk) return st;

  std::string why;
  r.vault_name = o.vault.empty() ? "(in memory)" : printable(o.vault);
  if (!r.vault.open(o.vault, o.vault_max_bytes, &why)) {
    say_error("cannot open vault %s: %s", r.vault_name.c_str(), why.c_str());
    return kExitVault;
  }
  // A group that cannot be committed stops the scan where it is.
  CurlTransport* curl = &r.curl;
  r.vault.on_failure([curl] {
    kumcat_cancel();
    curl->abort();
  });

  if (o.verbose) kumcat_set_logger(log_to_stderr, nullptr);
  const bool from_dir = o.source == Options::kDir;
  if (!from_dir && kumcat_fake_load_tree(r.doc.json.c_str()) != KUMCAT_OK) {
    say_error("cannot load tree %s: %s", o.source == Options::kTree ? shown_path(o.source_arg).c_str() : "(built)",
              printable(kumcat_last_error()).c_str());
    return kExitInput;
  }
  r.doc.json.clear();
  r.doc.json.shrink_to_fit();
  bool walked = false;
  if (int st = check_before_scan(o, r.doc.facts, from_dir ? r.dir.record() : nullptr, r.vault, &walked);
      st != kExitOk)
    return st;
  if (walked) {
    // That walk's settings, results and warnings go (the loaded tree stays,
    // and kumcat_use_fake registers its storage again).
    kumcat_shutdown();
    if (kumcat_use_fake() != KUMCAT_OK) return setup_failure("cannot select the simulated storage");
    if (int st = apply_scan_options(o); st != kExitOk) return st;
  }
  if (o.verbose) kumcat_set_logger(log_to_stderr, nullptr);
  return kExitOk;
}

namespace {

// The simulated services: the matcher host they answer for, the --routes
// file and the routes of a generated library.
int use_simulated_services(Run& r) {
  const Options& o = r.o;
  std::string why;
  if (kumcat_use_fake() != KUMCAT_OK) return setup_failure("cannot select the simulated services");
  if (kumcat_set_matcher_host(kSimulatedMatcherHost) != KUMCAT_OK) return setup_failure("matcher host");
  std::vector<std::string> route_warnings;
  if (!o.routes.empty() && !routes_load_file(o.routes, &route_warnings, &why)) {
    say_error("cannot use routes %s: %s", shown_path(o.routes).c_str(), why.c_str());
    return kExitInput;
  }
  for (const std::string& w : route_warnings) say_warning("routes %s: %s", shown_path(o.routes).c_str(), w.c_str());
  if (!routes_install_pool(r.pool, &why)) {
    say_error("%s", why.c_str());
    return kExitSetup;
  }
  return kExitOk;
}

// Real services over HTTP, with the answer cache in the vault.
int use_real_services(Run& r) {
  const Options& o = r.o;
  std::string why;
  if (!r.curl.init(o.curl, &why)) {
    say_error("cannot set up HTTP: %s", why.c_str());
    return kExitSetup;
  }
  SqliteVault* vault = &r.vault;
  r.curl.use_cache(vault, o.cache, o.matcher_host);
  // Answers no run with the default TTL would serve either are dropped at
  // the end; a shorter --cache-ttl leaves them for the next run.
  if (o.cache.ttl > 0) vault->prune_answers_on_flush(std::max(o.cache.ttl, kDefaultCacheTtl));
  // A group that is due is committed before the next request, never
  // during one; every record is committed before the scan-completed
  // message tells the service the scan is done.
  r.curl.before_request([vault] { vault->flush_if_due(); });
  r.curl.before_notification([vault](std::string* reason) {
    if (vault->flush()) return true;
    *reason = "the vault could not store every record";
    return false;
  });
  kumcat_set_io(r.curl.record());
  return kExitOk;
}

// The storage (after the services: the simulated ones register their own),
// the vault and the credential, then writes are armed.
int attach_storage_and_vault(Run& r) {
  const Options& o = r.o;
  const char* backend = o.source == Options::kDir ? "dir" : "fake";
  if (o.source == Options::kDir && kumcat_set_storage(backend, r.dir.record()) != KUMCAT_OK)
    return setup_failure("storage of the folder");
  if (kumcat_set_backend(backend, "{}") != KUMCAT_OK) return setup_failure("storage backend");
  if (kumcat_set_vault(r.vault.record()) != KUMCAT_OK) return setup_failure("vault");
  if (!r.secret.empty() && kumcat_set_queue_credential(r.secret.c_str()) != KUMCAT_OK) {
    say_error("cannot use credential file %s: %s", shown_path(o.credential_file).c_str(),
              printable(kumcat_last_error()).c_str());
    return kExitInput;
  }
  r.have_credential = !r.secret.empty();
  r.secret.assign(r.secret.size(), '\0');
  if (kumcat_arm_writes(1) != KUMCAT_OK) return setup_failure("arming writes");
  return kExitOk;
}

}  // namespace

int prepare_services(Run& r) {
  // The library holds the vault and transport records from here until it
  // is shut down.
  r.library.held = true;
  int st = r.o.matcher_host.empty() ? use_simulated_services(r) : use_real_services(r);
  return st != kExitOk ? st : attach_storage_and_vault(r);
}

// Corrections pinned on the command line go into the vault under the user's
// correction key before the scan, so this scan already uses them.
int pin_corrections(Run& r) {
  const Options& o = r.o;
  for (const auto& c : o.corrections) {
    char suffix[96];
    if (kumcat_correction_key(c.first.c_str(), suffix, sizeof suffix) != KUMCAT_OK)
      return usage_failure("--correct");
    std::string key = user_key_start(o.user) + suffix;
    if (r.vault.put(key.c_str(), c.second.c_str()) != 0) {
      say_error("cannot store correction for %s: %s", printable(c.first).c_str(), r.vault.failure().c_str());
      return kExitVault;
    }
    say_note("correction pinned: %s -> %s", printable(c.first).c_str(), printable(c.second).c_str());
  }
  if (!o.corrections.empty() && !r.vault.flush()) {
    say_error("cannot store the corrections: %s", r.vault.failure().c_str());
    return kExitVault;
  }
  return kExitOk;
}

// ---- The scan ---------------------------------------------------------------

void scan(Run& r) {
  r.monitor.set_phase(Monitor::kScanning);
  r.end.rc = kumcat_scan(r.o.user.c_str(), r.o.config_id.c_str());
  r.monitor.set_phase(Monitor::kFinishing);
  r.stopped_by_vault = r.vault.failed();
  // The open group is committed before anything is reported.
  r.vault.flush();
  r.monitor.end_progress();
  r.end.interrupted = r.monitor.interrupted();
  // What is left (warnings, pruning, the output) may block on a stalled
  // pipe; a signal ends it at once.
  r.monitor.set_phase(Monitor::kReporting);
  say_verbose("scan over; a signal now quits at once");
  if (long long n = r.vault.answers_dropped())
    say_verbose("%lld service answers were not kept: the vault had no room for them", n);
  r.end.request_cut = r.curl.aborted_a_request();
  r.end.vault_failed = r.vault.failed();
  for (const std::string& k : r.vault.not_stored()) r.end.not_stored.insert(k);
}

// ---- After the scan ---------------------------------------------------------

namespace {

// What the folder left out, then the library's warnings. Without a
// credential the scan-completed message is not sent, which is no news.
void report_warnings(Run& r) {
  const Options& o = r.o;
  for (const DirMessage& m : r.dir.messages()) {
    if (m.warning)
      say_warning("%s", m.text.c_str());
    else
      say_verbose("%s", m.text.c_str());
  }
  // Folders the real folder could not list and entries of a tree document
  // the storage refuses were each told already, with their reason.
  const char* told = o.source == Options::kDir ? "unreadable folder skipped: "
                     : o.source == Options::kTree && kumcat_left_out(KUMCAT_LEFT_OUT_REJECTED) <= r.doc.left_out
                         ? "rejected entry "
                         : nullptr;
  for (int32_t i = 0, n = kumcat_warning_count(); i < n; i++) {
    std::string w = kumcat_warning(i);
    if (!r.have_credential && w.rfind("scan-complete notification failed", 0) == 0) {
      say_verbose("scan-complete message not sent: no --queue-credential-file given");
      continue;
    }
    if (told && w.rfind(told, 0) == 0) continue;
    if (w.rfind(kNotificationFailed, 0) == 0) w = notification_warning(w, r.curl.notification_failure());
    if (w.rfind("record key collision", 0) == 0)
      say_record_warning("%s", printable(w).c_str());
    else
      say_warning("%s", printable(w).c_str());
  }
  for (const CurlTransport::RefusedId& id : r.curl.refused_ids()) {
    if (id.what == "lookup")
      say_warning("the title matcher answered '%s' for %s, which is not an IMDb id: taken as no match",
                  printable(id.id).c_str(), printable(id.subject).c_str());
    else
      say_warning("the media-index service sent '%s' as the correction of %s, which is not an IMDb id: dropped",
                  printable(id.id).c_str(), printable(id.subject).c_str());
  }
}

// After a completed scan, each --include that let no media file through.
void report_unused_includes(Run& r) {
  const Options& o = r.o;
  if (!r.end.completed() || o.include.empty()) return;
  std::vector<std::string> rules;
  for (const std::string& rule : o.include) rules.push_back(cleaned_rule(rule));
  std::vector<bool> used(rules.size(), false);
  for (int32_t i = 0, n = r.results.count(); i < n; i++) {
    std::string path = path_of_key(kumcat_result_key(i), r.doc.facts);
    for (size_t k = 0; k < rules.size(); k++)
      used[k] = used[k] || ku_include_rule_takes(rules[k].data(), rules[k].size(), path.data(), path.size());
  }
  for (size_t k = 0; k < rules.size(); k++)
    if (!used[k]) say_warning("--include %s matched no media file", printable(o.include[k]).c_str());
}

// A scan the library failed: its code and text, and what may explain it.
void report_scan_failure(const Run& r) {
  int32_t rc = r.end.rc;
  std::string detail = kumcat_last_error();
  if (detail == kumcat_strerror(rc)) detail.clear();
  say_error("scan failed (%d): %s%s%s", rc, kumcat_strerror(rc), detail.empty() ? "" : ": ", printable(detail).c_str());
  if (rc == KUMCAT_ERR_NO_STORAGE && r.o.root_set) {
    kumcat_stats_t st;
    memset(&st, 0, sizeof st);
    if (kumcat_stats(&st) == KUMCAT_OK && st.walked == 0)
      say_error("the walk root %s could not be listed: is it a folder of the tree?", printable(r.o.root).c_str());
  }
  bool service = rc == KUMCAT_ERR_TRANSPORT || rc == KUMCAT_ERR_HTTP || rc == KUMCAT_ERR_MATCHER_DOWN;
  // kumcat_last_url() masks credentials; the raw URL is never shown.
  if (service && kumcat_last_url()[0]) {
    long long status = kumcat_last_http_code();
    if (status)
      say_error("last request: %s (HTTP status %lld)", printable(kumcat_last_url()).c_str(), status);
    else
      say_error("last request: %s", printable(kumcat_last_url()).c_str());
  }
}

void report_vault_failure(const Run& r) {
  if (!r.end.not_stored.empty())
    say_error("vault %s: %zu records were not stored%s: %s", r.vault_name.c_str(), r.end.not_stored.size(),
              r.stopped_by_vault ? " and the scan stopped" : "", printable(r.vault.failure()).c_str());
  else
    say_error("vault %s: %s", r.vault_name.c_str(), printable(r.vault.failure()).c_str());
}

}  // namespace

void report(Run& r) {
  report_warnings(r);
  report_unused_includes(r);
  if (r.end.rc != KUMCAT_OK && !r.end.cancelled() && !r.end.vault_failed) report_scan_failure(r);
  if (r.end.vault_failed) report_vault_failure(r);

  const bool from_dir = r.o.source == Options::kDir;
  r.summary = make_summary(r.o, r.end, r.results,
                           left_out_reasons(from_dir ? &r.dir.left_out() : nullptr, r.doc.left_out),
                           r.curl.cached_answers());
  r.end.file_errors = r.summary.errors > 0;
  r.end.unreadable = left_out_of(r.summary.left_out_by, "unreadable") > 0;
  if (from_dir) {
    for (const std::string& p : r.dir.empty_files()) r.summary.empty_files.push_back(p);
    long long empty = left_out_of(r.summary.left_out_by, "empty");
    if (empty > 0)
      say_verbose("%lld empty files (size 0) left out%s", empty, r.summary.empty_files.empty() ? "" : ":");
    for (const std::string& p : r.summary.empty_files) say_verbose("  %s", printable(p).c_str());
  }
}

void prune(Run& r) {
  if (r.o.prune) prune_after_scan(r.o, r.end, &r.vault, r.vault_name, &r.summary);
}

int output(Run& r) {
  std::vector<std::string> not_stored_keys(r.end.not_stored.begin(), r.end.not_stored.end());
  std::sort(not_stored_keys.begin(), not_stored_keys.end());
  int status = r.end.status();
  r.summary.exit_status = status;
  if (r.o.json) {
    const char* j = kumcat_result_json();
    if (!j[0]) {
      say_error("the library's result document could not be made");
      if (status == kExitOk) status = kExitInternal;
    }
    r.summary.exit_status = status;
    print_json(stdout, r.summary, r.results, not_stored_keys, warnings_said(), j);
  } else if (!r.o.quiet) {
    print_summary(stdout, r.summary, r.results, r.o.list, not_stored_keys);
  }
  return finish_output(status);
}

}  // namespace kscan
