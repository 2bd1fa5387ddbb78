// run.h - one scan of kumcat-scan as a sequence of phases over one record.
#ifndef KUMCAT_SCAN_RUN_H
#define KUMCAT_SCAN_RUN_H

#include <kumcat.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "curl_transport.h"
#include "dir_storage.h"
#include "monitor.h"
#include "options.h"
#include "report.h"
#include "routes.h"
#include "sqlite_vault.h"
#include "tree_source.h"
#include "util.h"

namespace kscan {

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

// Everything one scan holds, from the command line to the output. The
// members are destroyed in the reverse order: the library lets go of the
// vault and the transport first, then they go, and the monitor stops last
// but for the transport its interrupt cuts short.
struct Run {
  explicit Run(Options opts) : o(std::move(opts)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Options o;
  CurlTransport curl;
  Monitor monitor;  // stops when the run ends
  std::string secret;  // the queue credential, wiped once handed over
  bool have_credential = false;

  // The tree: a document loaded into the simulated storage, or a real folder.
  TreeDoc doc;
  std::vector<PoolRoute> pool;
  DirStorage dir;

  std::string vault_name;  // as messages name it
  SqliteVault vault;
  // Set once the library holds the vault and the transport: it is shut
  // down before they go.
  struct LibraryHold {
    bool held = false;
    ~LibraryHold() {
      if (held) kumcat_shutdown();
    }
  } library;

  Ending end;
  bool stopped_by_vault = false;  // the vault's failure stopped the scan
  Results results{&doc.facts, &end.not_stored};
  Summary summary;
};

// The phases in their order. Each one before the scan returns kExitOk to go
// on, or the exit status the run ends with.
int prepare_run(Run& r);       // options to the library, signals, secrets
int prepare_storage(Run& r);   // the tree and the vault
int prepare_services(Run& r);  // services, storage and vault in the library
int pin_corrections(Run& r);   // --correct into the vault
void scan(Run& r);
void report(Run& r);           // messages and the summary
void prune(Run& r);            // --prune
int output(Run& r);            // the summary printed; the exit status

// The exit status once standard output is flushed: 1 when it could not be
// written, whatever the run's own status was.
int finish_output(int status);

}  // namespace kscan

#endif
