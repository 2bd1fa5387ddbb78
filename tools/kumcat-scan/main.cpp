// kumcat-scan: a command-line host of the media categorizer library. It
// builds the folder tree to scan, keeps the media records in a SQLite vault,
// talks to the simulated services or to real ones over libcurl, runs one scan
// and prints what the scan found.
#include <curl/curl.h>
#include <kumcat.h>
#include <sqlite3.h>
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
#include "options.h"
#include "result_doc.h"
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

// First line of the credential file, without its line end.
bool read_credential(const std::string& path, std::string* secret, std::string* why) {
  std::string text;
  if (!read_file(path, &text, why, 4096)) return false;
  size_t end = text.find_first_of("\r\n");
  *secret = text.substr(0, end);
  if (secret->empty()) {
    *why = "the first line is empty";
    return false;
  }
  return true;
}

std::vector<const char*> c_list(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (const auto& s : v) out.push_back(s.c_str());
  return out;
}

// How the run ended, as the program tells it: the library's result read
// together with what the program saw (a signal, the vault failing).
struct Ending {
  int32_t rc = KUMCAT_OK;  // the library's result
  bool interrupted = false;
  bool request_cut = false;  // the program cut a request short
  bool vault_failed = false;
  bool real_services = false;
  long long cached = 0;
  std::unordered_set<std::string> not_stored;  // item keys

  // A scan stopped by a signal: cancelled between files, or a request the
  // program cut short.
  bool cancelled() const {
    return interrupted && (rc == KUMCAT_ERR_CANCELLED ||
                           (request_cut && (rc == KUMCAT_ERR_MATCHER_DOWN || rc == KUMCAT_ERR_TRANSPORT)));
  }
  int status() const {
    if (vault_failed) return kExitVault;
    if (cancelled()) return kExitScanBase - KUMCAT_ERR_CANCELLED;
    if (rc == KUMCAT_OK) return kExitOk;
    return rc < 0 && rc >= KUMCAT_ERR_OOM ? kExitScanBase - rc : kExitInternal;
  }
};

void print_summary(const Options& o, const Ending& end) {
  kumcat_stats_t st;
  memset(&st, 0, sizeof st);
  st.struct_size = sizeof st;
  kumcat_stats(&st);
  if (end.vault_failed)
    printf("scan failed: %s\n", code_text(KUMCAT_ERR_VAULT));
  else if (end.cancelled())
    printf("scan interrupted: what it reached\n");
  else if (end.rc == KUMCAT_OK)
    printf("scan completed: user %s, config %s\n", printable(o.user).c_str(), printable(o.config_id).c_str());
  else
    printf("scan failed: %s\n", code_text(end.rc));

  // Files whose records were lost with a group count as errors, not as
  // stored.
  int32_t count = kumcat_result_count();
  std::vector<int32_t> outcomes(static_cast<size_t>(count > 0 ? count : 0));
  long long lost = 0;
  for (int32_t i = 0; i < count; i++) {
    int32_t oc = kumcat_result_outcome(i);
    if ((oc == KUMCAT_OUTCOME_ADDED || oc == KUMCAT_OUTCOME_UPDATED) && end.not_stored.count(kumcat_result_key(i))) {
      (oc == KUMCAT_OUTCOME_ADDED ? st.added : st.updated)--;
      st.errors++;
      lost++;
      oc = KUMCAT_OUTCOME_ERROR;
    }
    outcomes[static_cast<size_t>(i)] = oc;
  }
  lost = std::max<long long>(lost, static_cast<long long>(end.not_stored.size()));

  struct Row {
    const char* name;
    long long v;
    bool shown;
  };
  const Row rows[] = {
      {"added", st.added, true},         {"updated", st.updated, true},
      {"unchanged", st.unchanged, true}, {"unmatched", st.unmatched, true},
      {"errors", st.errors, true},       {"not stored", lost, lost > 0},
      {"walked", st.walked, true},       {"depth", st.depth_max, true},
      {"cached", end.cached, end.real_services},
  };
  for (const Row& r : rows)
    if (r.shown) printf("  %-10s %10lld\n", r.name, r.v);
  if (o.list) {
    static const char* const kOutcomes[] = {"?", "ADDED", "UPDATED", "UNCHANGED", "UNMATCHED", "ERROR"};
    printf("files (%d):\n", count);
    for (int32_t i = 0; i < count; i++) {
      int32_t oc = outcomes[static_cast<size_t>(i)];
      const char* id = kumcat_result_imdb_id(i);
      char se[32] = "";
      if (kumcat_result_season(i) >= 0 && kumcat_result_episode(i) >= 0)
        snprintf(se, sizeof se, "S%02dE%02d", kumcat_result_season(i), kumcat_result_episode(i));
      printf("  %-9s  %-10s  %-8s  %s\n", oc >= 1 && oc <= 5 ? kOutcomes[oc] : kOutcomes[0], id[0] ? id : "-",
             se[0] ? se : "-", printable(kumcat_result_key(i)).c_str());
    }
  }
  int32_t n = kumcat_unmatched_count();
  if (n > 0) {
    printf("unmatched files (%d):\n", n);
    for (int32_t i = 0; i < n; i++) printf("  %s\n", printable(kumcat_unmatched_name(i)).c_str());
  }
  if (!end.not_stored.empty()) {
    std::vector<std::string> keys(end.not_stored.begin(), end.not_stored.end());
    std::sort(keys.begin(), keys.end());
    printf("files not stored (%zu):\n", keys.size());
    for (const std::string& k : keys) printf("  %s\n", printable(k).c_str());
  }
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
  if (o.verbose) say_note("signal handling ready");

  std::string secret;
  if (!o.credential_file.empty() && !read_credential(o.credential_file, &secret, &why)) {
    say_error("cannot read credential file %s: %s", printable(o.credential_file).c_str(), why.c_str());
    return kExitInput;
  }

  // The tree.
  TreeDoc doc;
  std::vector<PoolRoute> pool;
  std::vector<std::string> dir_warnings;
  switch (o.source) {
    case Options::kTree:
      if (!tree_from_file(o.source_arg, &doc, &why)) {
        say_error("cannot read tree %s: %s", printable(o.source_arg).c_str(), why.c_str());
        return kExitInput;
      }
      if (doc.json.empty()) {
        say_error("cannot read tree %s: the file is empty", printable(o.source_arg).c_str());
        return kExitInput;
      }
      break;
    case Options::kDir:
      if (!tree_from_dir(o.source_arg, &doc, &dir_warnings, &why)) {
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
  if (!o.quiet)
    for (const std::string& w : dir_warnings) say_warning("%s", w.c_str());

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
  if (kumcat_fake_load_tree(doc.json.c_str()) != KUMCAT_OK) {
    say_error("cannot load tree %s: %s",
              o.source == Options::kTree ? printable(o.source_arg).c_str() : "(built)",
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
      say_error("cannot use routes %s: %s", printable(o.routes).c_str(), why.c_str());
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
    if (kumcat_set_matcher_host(o.matcher_host.c_str()) != KUMCAT_OK) return usage_failure("--matcher-host");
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
  if (kumcat_set_backend("fake", "{}") != KUMCAT_OK) return setup_failure("storage backend");
  if (kumcat_set_vault(vault.record()) != KUMCAT_OK) return setup_failure("vault");
  if (!secret.empty() && kumcat_set_queue_credential(secret.c_str()) != KUMCAT_OK) {
    say_error("cannot use credential file %s: %s", printable(o.credential_file).c_str(),
              printable(kumcat_last_error()).c_str());
    return kExitInput;
  }
  secret.assign(secret.size(), '\0');

  if (o.root_set && kumcat_set_walk_root(o.root.c_str()) != KUMCAT_OK) return usage_failure("--root");
  if (o.max_depth_set && kumcat_set_max_depth(static_cast<int32_t>(o.max_depth)) != KUMCAT_OK)
    return usage_failure("--max-depth");
  {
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
  }
  if (kumcat_set_add_new_only(o.add_new_only) != KUMCAT_OK) return usage_failure("--add-new-only");
  if (kumcat_set_correct_mode(o.correction_mode) != KUMCAT_OK) return usage_failure("--correction-mode");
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
    if (!o.quiet)
      say_warning("correction pinned: %s -> %s", printable(c.first).c_str(), printable(c.second).c_str());
  }
  if (!o.corrections.empty() && !vault.flush()) {
    say_error("cannot store the corrections: %s", vault.failure().c_str());
    return kExitVault;
  }

  Ending end;
  end.real_services = !o.matcher_host.empty();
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
  end.cached = curl.cached_answers();
  for (const std::string& k : vault.not_stored()) end.not_stored.insert(k);

  if (!o.quiet) {
    for (int32_t i = 0, n = kumcat_warning_count(); i < n; i++)
      say_warning("%s", printable(kumcat_warning(i)).c_str());
  }
  if (end.rc != KUMCAT_OK && !end.cancelled() && !end.vault_failed) {
    int32_t rc = end.rc;
    std::string detail = kumcat_last_error();
    if (detail == code_text(rc)) detail.clear();
    say_error("scan failed (%d): %s%s%s", rc, code_text(rc), detail.empty() ? "" : ": ",
              printable(detail).c_str());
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

  int status = end.status();
  if (o.json) {
    const char* j = kumcat_result_json();
    std::string amended;
    if (!j[0] || !amend_result_document(j, end.not_stored, end.cached, &amended)) {
      say_error("the result document could not be made");
      if (status == kExitOk) status = kExitInternal;
    } else {
      printf("%s\n", amended.c_str());
    }
  } else if (!o.quiet) {
    print_summary(o, end);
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
