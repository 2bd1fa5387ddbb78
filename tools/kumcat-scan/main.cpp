// kumcat-scan: a command-line host of the media categorizer library. It
// builds the folder tree to scan, keeps the media records in a SQLite vault,
// talks to the simulated services or to real ones over libcurl, runs one scan
// and prints what the scan found.
#include <curl/curl.h>
#include <kumcat.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "curl_transport.h"
#include "dir_storage.h"
#include "left_out.h"
#include "options.h"
#include "prune.h"
#include "report.h"
#include "routes.h"
#include "sqlite_vault.h"
#include "tree_source.h"
#include "util.h"

namespace kscan {
namespace {

// Host of the title matcher while the simulated services answer: the library
// needs one, and the simulation routes every request itself.
constexpr char kSimulatedMatcherHost[] = "https://matcher.simulated.invalid";

// ---- Signals and progress ------------------------------------------------

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by this
// monitor, which may call into the library (a signal handler may not). While
// the scan runs the first signal stops it at once (on_interrupt cancels the
// scan and cuts the request in flight short); before it, or the second time,
// the program quits at once with status 130.
class Monitor {
 public:
  enum Phase { kPreparing, kScanning, kFinishing };

  static void block_signals() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  void start(bool show_progress, std::function<void()> on_interrupt) {
    progress_ = show_progress;
    on_interrupt_ = std::move(on_interrupt);
    th_ = std::thread([this] { run(); });
  }
  void set_total(long long files) { total_.store(files); }
  void set_phase(Phase p) {
    phase_.store(p);
    if (p == kScanning && progress_) draw();
  }
  void stop() {
    stop_.store(true);
    if (th_.joinable()) th_.join();
    if (drawn_.exchange(false)) fputs("\r\033[K", stderr);
  }
  bool interrupted() const { return interrupted_.load(); }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  void draw() {
    int32_t n = kumcat_result_count();
    long long total = total_.load();
    if (total >= 0)
      fprintf(stderr, "\rscanning: %d of %lld files\033[K", n, total);
    else
      fprintf(stderr, "\rscanning: %d files\033[K", n);
    fflush(stderr);
    drawn_.store(true);
  }

  void run() {
    sigset_t set = signals();
    while (!stop_.load()) {
      struct timespec tick = {0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) {
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        int phase = phase_.load();
        if (phase == kPreparing || interrupted_.exchange(true)) {
          fputs(drawn_.load() ? "\nkumcat-scan: quit\n" : "kumcat-scan: quit\n", stderr);
          _exit(kExitInterrupted);
        }
        fputs(drawn_.load() ? "\n" : "", stderr);
        if (phase == kScanning) {
          if (on_interrupt_) on_interrupt_();
          fprintf(stderr, "kumcat-scan: interrupted (%s); stopping the scan (a second signal quits at once)\n", name);
        } else {
          fprintf(stderr, "kumcat-scan: interrupted (%s); storing the last records (a second signal quits at once)\n",
                  name);
        }
      }
      if (progress_ && phase_.load() == kScanning && !stop_.load()) draw();
    }
  }

  std::thread th_;
  std::atomic<int> phase_{kPreparing};
  std::atomic<bool> stop_{false};
  std::atomic<bool> interrupted_{false};
  bool progress_ = false;
  std::function<void()> on_interrupt_;
  std::atomic<bool> drawn_{false};
  std::atomic<long long> total_{-1};
};

// Texts of the library's result codes, for messages where the library has
// recorded no text of its own (a status failure records none).
const char* code_text(int32_t rc) {
  static const char* const kTexts[] = {
      "OK",
      "transport failure",
      "HTTP error",
      "matcher unavailable (500-class) — scan halted, NOT unmatched",
      "no IMDb match for this name",
      "vault backend failure",
      "folder walk exceeded max depth",
      "cycle detected in folder graph",
      "scan cancelled",
      "writes are not armed (call kumcat_arm_writes(1))",
      "no IO backend installed",
      "no storage backend installed",
      "no metadata vault installed",
      "invalid argument",
      "out of memory",
  };
  return rc <= 0 && rc >= KUMCAT_ERR_OOM ? kTexts[-rc] : "unknown error";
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
  if (o.root_set && kumcat_set_walk_root(o.root.c_str()) != KUMCAT_OK) return usage_failure("--root");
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
  return kExitOk;
}

// A path rule as the library cleans it: no leading or trailing separator.
std::string cleaned(const std::string& p) {
  size_t b = p.find_first_not_of("/\\");
  if (b == std::string::npos) return std::string();
  size_t e = p.find_last_not_of("/\\");
  return p.substr(b, e - b + 1);
}

// Whether an include rule (cleaned) lets the file at path through.
bool include_matches(const std::string& rule, const std::string& path) {
  if (rule.empty()) return false;
  auto under = [](const std::string& a, const std::string& b) {  // a is b or an ancestor of b
    return a.size() <= b.size() && b.compare(0, a.size(), a) == 0 && (a.size() == b.size() || b[a.size()] == '/');
  };
  return under(rule, path) || (path.size() < rule.size() && under(path, rule));
}

// How the run ended, as the program tells it: the library's result read
// together with what the program saw (a signal, the vault failing).
struct Ending {
  int32_t rc = KUMCAT_OK;  // the library's result
  bool interrupted = false;
  bool request_cut = false;  // the program cut a request short
  bool vault_failed = false;
  bool file_errors = false;  // the scan counted errors
  bool unreadable = false;   // folders that could not be read were skipped
  std::unordered_set<std::string> not_stored;  // item keys

  // A scan stopped by a signal: cancelled between files, or a request the
  // program cut short.
  bool cancelled() const {
    return interrupted && (rc == KUMCAT_ERR_CANCELLED ||
                           (request_cut && (rc == KUMCAT_ERR_MATCHER_DOWN || rc == KUMCAT_ERR_TRANSPORT)));
  }
  bool completed() const { return !vault_failed && !cancelled() && rc == KUMCAT_OK; }
  int status() const {
    if (vault_failed) return kExitVault;
    if (cancelled()) return kExitScanBase - KUMCAT_ERR_CANCELLED;
    if (rc == KUMCAT_OK) return file_errors ? kExitFileErrors : unreadable ? kExitUnreadable : kExitOk;
    return rc < 0 && rc >= KUMCAT_ERR_OOM ? kExitScanBase - rc : kExitInternal;
  }
};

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
    s.headline = std::string("scan failed: ") + code_text(KUMCAT_ERR_VAULT);
  } else if (end.cancelled()) {
    s.status = "interrupted";
    s.headline = "scan interrupted: what it reached";
  } else if (end.rc == KUMCAT_OK) {
    s.headline = "scan completed: user " + printable(o.user) + ", config " + printable(o.config_id);
  } else {
    s.status = "failed";
    s.headline = std::string("scan failed: ") + code_text(end.rc);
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
  long long unseen = left_out_unseen(summary->left_out_by);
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

int run(int argc, char** argv) {
  Options o;
  std::string why;
  if (!parse_options(argc, argv, &o, &why)) {
    say_error("%s", why.c_str());
    return kExitUsage;
  }
  if (o.help) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.version) {
    printf("kumcat-scan %s (library %s, SQLite %s, %s)\n", KUMCAT_VERSION_STRING, KUMCAT_VERSION_STRING,
           sqlite3_libversion(), curl_version());
    return kExitOk;
  }
  set_quiet(o.quiet);
  set_verbose(o.verbose);

  if (int st = apply_scan_options(o); st != kExitOk) return st;

  // Signals go to the monitor thread from here on. A signal during the scan
  // cancels it and cuts the request in flight short.
  CurlTransport curl;
  Monitor::block_signals();
  signal(SIGPIPE, SIG_IGN);
  Monitor monitor;
  monitor.start(!o.quiet && isatty(STDERR_FILENO), [&curl] {
    kumcat_cancel();
    curl.abort();
  });
  struct StopMonitor {
    Monitor* m;
    ~StopMonitor() { m->stop(); }
  } stop_monitor{&monitor};
  say_verbose("signal handling ready");

  std::string secret;
  if (!o.credential_file.empty() && !read_credential(o.credential_file, &secret, &why)) {
    say_error("cannot read credential file %s: %s", shown_path(o.credential_file).c_str(), why.c_str());
    return kExitInput;
  }
  if (o.curl.ca_file == "-") {
    if (!read_file("-", &o.curl.ca_pem, &why, size_t{4} << 20)) {
      say_error("cannot read CA certificates %s: %s", shown_path("-").c_str(), why.c_str());
      return kExitInput;
    }
    if (o.curl.ca_pem.empty()) {
      say_error("cannot read CA certificates %s: the input is empty", shown_path("-").c_str());
      return kExitInput;
    }
  }

  // The tree. A real folder is read as the scan lists it.
  TreeDoc doc;
  std::vector<PoolRoute> pool;
  DirStorage dir;
  switch (o.source) {
    case Options::kTree:
      if (!tree_from_file(o.source_arg, &doc, &why)) {
        say_error("cannot read tree %s: %s", shown_path(o.source_arg).c_str(), why.c_str());
        return kExitInput;
      }
      break;
    case Options::kDir:
      if (!dir.open(o.source_arg, o.hidden, o.root, &why)) {
        say_error("cannot read folder %s: %s", printable(o.source_arg).c_str(), why.c_str());
        return kExitInput;
      }
      break;
    case Options::kGenerate:
      if (!tree_from_generate(o.generate, &doc, &pool, &why)) {
        say_error("cannot generate a library: %s", why.c_str());
        return kExitInternal;
      }
      break;
    case Options::kNone:
      return kExitUsage;
  }
  for (const std::string& w : doc.warnings) say_warning("%s", w.c_str());

  monitor.set_total(doc.files);

  const std::string vault_name = o.vault.empty() ? "(in memory)" : printable(o.vault);
  SqliteVault vault;
  if (!vault.open(o.vault, o.vault_max_bytes, &why)) {
    say_error("cannot open vault %s: %s", vault_name.c_str(), why.c_str());
    return kExitVault;
  }
  // A group that cannot be committed stops the scan where it is.
  vault.on_failure([&curl] {
    kumcat_cancel();
    curl.abort();
  });

  // The library: storage, services, vault and options.
  if (o.verbose) kumcat_set_logger(log_to_stderr, nullptr);
  if (o.source != Options::kDir && kumcat_fake_load_tree(doc.json.c_str()) != KUMCAT_OK) {
    say_error("cannot load tree %s: %s", o.source == Options::kTree ? shown_path(o.source_arg).c_str() : "(built)",
              printable(kumcat_last_error()).c_str());
    return kExitInput;
  }
  doc.json.clear();
  doc.json.shrink_to_fit();

  // The library holds the vault and transport records until it is shut
  // down; shut it down before they go.
  struct ShutdownLibrary {
    ~ShutdownLibrary() { kumcat_shutdown(); }
  } shutdown_library;

  if (o.matcher_host.empty()) {
    if (kumcat_use_fake() != KUMCAT_OK) return setup_failure("cannot select the simulated services");
    if (kumcat_set_matcher_host(kSimulatedMatcherHost) != KUMCAT_OK) return setup_failure("matcher host");
    if (!o.routes.empty() && !routes_load_file(o.routes, &why)) {
      say_error("cannot use routes %s: %s", shown_path(o.routes).c_str(), why.c_str());
      return kExitInput;
    }
    if (!routes_install_pool(pool, &why)) {
      say_error("%s", why.c_str());
      return kExitSetup;
    }
  } else {
    if (!curl.init(o.curl, &why)) {
      say_error("cannot set up HTTP: %s", why.c_str());
      return kExitSetup;
    }
    curl.use_cache(&vault, o.cache, o.matcher_host);
    // Answers no run with the default TTL would serve either are dropped at
    // the end; a shorter --cache-ttl leaves them for the next run.
    if (o.cache.ttl > 0) vault.prune_answers_on_flush(std::max(o.cache.ttl, kDefaultCacheTtl));
    // A group that is due is committed before the next request, never
    // during one; every record is committed before the scan-completed
    // message tells the service the scan is done.
    curl.before_request([&vault] { vault.flush_if_due(); });
    curl.before_notification([&vault](std::string* reason) {
      if (vault.flush()) return true;
      *reason = "the vault could not store every record";
      return false;
    });
    kumcat_set_io(curl.record());
  }
  const char* backend = o.source == Options::kDir ? "dir" : "fake";
  if (o.source == Options::kDir && kumcat_set_storage(backend, dir.record()) != KUMCAT_OK)
    return setup_failure("storage of the folder");
  if (kumcat_set_backend(backend, "{}") != KUMCAT_OK) return setup_failure("storage backend");
  if (kumcat_set_vault(vault.record()) != KUMCAT_OK) return setup_failure("vault");
  if (!secret.empty() && kumcat_set_queue_credential(secret.c_str()) != KUMCAT_OK) {
    say_error("cannot use credential file %s: %s", shown_path(o.credential_file).c_str(),
              printable(kumcat_last_error()).c_str());
    return kExitInput;
  }
  const bool have_credential = !secret.empty();
  secret.assign(secret.size(), '\0');
  if (kumcat_arm_writes(1) != KUMCAT_OK) return setup_failure("arming writes");

  // Corrections pinned on the command line go into the vault under the
  // user's correction key before the scan, so this scan already uses them.
  for (const auto& c : o.corrections) {
    char suffix[96];
    if (kumcat_correction_key(c.first.c_str(), suffix, sizeof suffix) != KUMCAT_OK)
      return usage_failure("--correct");
    std::string key = "TALVEROS_IMediaKeyVault_" + o.user + "_" + suffix;
    if (vault.put(key.c_str(), c.second.c_str()) != 0) {
      say_error("cannot store correction for %s: %s", printable(c.first).c_str(), vault.failure().c_str());
      return kExitVault;
    }
    say_note("correction pinned: %s -> %s", printable(c.first).c_str(), printable(c.second).c_str());
  }
  if (!o.corrections.empty() && !vault.flush()) {
    say_error("cannot store the corrections: %s", vault.failure().c_str());
    return kExitVault;
  }

  Ending end;
  monitor.set_phase(Monitor::kScanning);
  end.rc = kumcat_scan(o.user.c_str(), o.config_id.c_str());
  monitor.set_phase(Monitor::kFinishing);
  const bool stopped_by_vault = vault.failed();
  // The open group is committed before anything is reported.
  vault.flush();
  monitor.stop();
  end.interrupted = monitor.interrupted();
  end.request_cut = curl.aborted_a_request();
  end.vault_failed = vault.failed();
  for (const std::string& k : vault.not_stored()) end.not_stored.insert(k);

  // What the folder left out, then the library's warnings. Without a
  // credential the scan-completed message is not sent, which is no news.
  for (const DirMessage& m : dir.messages()) {
    if (m.warning)
      say_warning("%s", m.text.c_str());
    else
      say_verbose("%s", m.text.c_str());
  }
  // Folders the real folder could not list and entries of a tree document
  // the storage refuses were each told already, with their reason.
  const char* told = o.source == Options::kDir ? "unreadable folder skipped: "
                     : o.source == Options::kTree && kumcat_left_out(KUMCAT_LEFT_OUT_REJECTED) <= doc.left_out
                         ? "rejected entry "
                         : nullptr;
  for (int32_t i = 0, n = kumcat_warning_count(); i < n; i++) {
    std::string w = kumcat_warning(i);
    if (!have_credential && w.rfind("scan-complete notification failed", 0) == 0) {
      say_verbose("scan-complete message not sent: no --queue-credential-file given");
      continue;
    }
    if (told && w.rfind(told, 0) == 0) continue;
    if (w.rfind("record key collision", 0) == 0)
      say_record_warning("%s", printable(w).c_str());
    else
      say_warning("%s", printable(w).c_str());
  }
  for (const CurlTransport::RefusedId& r : curl.refused_ids()) {
    if (r.what == "lookup")
      say_warning("the title matcher answered '%s' for %s, which is not an IMDb id: taken as no match",
                  printable(r.id).c_str(), printable(r.subject).c_str());
    else
      say_warning("the media-index service sent '%s' as the correction of %s, which is not an IMDb id: dropped",
                  printable(r.id).c_str(), printable(r.subject).c_str());
  }

  Results results(&doc.facts, &end.not_stored);
  if (end.completed() && !o.include.empty()) {
    std::vector<std::string> rules;
    for (const std::string& r : o.include) rules.push_back(cleaned(r));
    std::vector<bool> used(rules.size(), false);
    for (int32_t i = 0, n = results.count(); i < n; i++) {
      std::string path = path_of_key(kumcat_result_key(i), doc.facts);
      for (size_t k = 0; k < rules.size(); k++) used[k] = used[k] || include_matches(rules[k], path);
    }
    for (size_t k = 0; k < rules.size(); k++)
      if (!used[k]) say_warning("--include %s matched no media file", printable(o.include[k]).c_str());
  }

  if (end.rc != KUMCAT_OK && !end.cancelled() && !end.vault_failed) {
    int32_t rc = end.rc;
    std::string detail = kumcat_last_error();
    if (detail == code_text(rc)) detail.clear();
    say_error("scan failed (%d): %s%s%s", rc, code_text(rc), detail.empty() ? "" : ": ", printable(detail).c_str());
    if (rc == KUMCAT_ERR_NO_STORAGE && o.root_set) {
      kumcat_stats_t st;
      memset(&st, 0, sizeof st);
      if (kumcat_stats(&st) == KUMCAT_OK && st.walked == 0)
        say_error("the walk root %s could not be listed: is it a folder of the tree?", printable(o.root).c_str());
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
  if (end.vault_failed) {
    if (!end.not_stored.empty())
      say_error("vault %s: %zu records were not stored%s: %s", vault_name.c_str(), end.not_stored.size(),
                stopped_by_vault ? " and the scan stopped" : "", printable(vault.failure()).c_str());
    else
      say_error("vault %s: %s", vault_name.c_str(), printable(vault.failure()).c_str());
  }

  const bool from_dir = o.source == Options::kDir;
  Summary summary = make_summary(o, end, results, left_out_reasons(from_dir ? &dir.left_out() : nullptr, doc.left_out),
                                 curl.cached_answers());
  end.file_errors = summary.errors > 0;
  end.unreadable = left_out_of(summary.left_out_by, "unreadable") > 0;
  if (from_dir) {
    for (const std::string& p : dir.empty_files()) summary.empty_files.push_back(p);
    long long empty = left_out_of(summary.left_out_by, "empty");
    if (empty > 0)
      say_verbose("%lld empty files (size 0) left out%s", empty, summary.empty_files.empty() ? "" : ":");
    for (const std::string& p : summary.empty_files) say_verbose("  %s", printable(p).c_str());
  }
  if (o.prune) prune_after_scan(o, end, &vault, vault_name, &summary);

  std::vector<std::string> not_stored_keys(end.not_stored.begin(), end.not_stored.end());
  std::sort(not_stored_keys.begin(), not_stored_keys.end());
  int status = end.status();
  summary.exit_status = status;
  if (o.json) {
    const char* j = kumcat_result_json();
    if (!j[0]) {
      say_error("the library's result document could not be made");
      if (status == kExitOk) status = kExitInternal;
    }
    summary.exit_status = status;
    print_json(stdout, summary, results, not_stored_keys, warnings_said(), j);
  } else if (!o.quiet) {
    print_summary(stdout, summary, results, o.list, not_stored_keys);
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (errno != EPIPE) say_error("cannot write the output: %s", strerror(errno));
    if (status == kExitOk) status = kExitInternal;
  }
  return status;
}

}  // namespace
}  // namespace kscan

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status;
  try {
    status = kscan::run(argc, argv);
  } catch (const std::bad_alloc&) {
    kscan::say_error("out of memory");
    status = kscan::kExitInternal;
  } catch (const std::exception& e) {
    kscan::say_error("internal failure: %s", e.what());
    status = kscan::kExitInternal;
  }
  kumcat_shutdown();
  curl_global_cleanup();
  return status;
}
