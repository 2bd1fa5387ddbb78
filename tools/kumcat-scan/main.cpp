// kumcat-scan: a command-line host of the media categorizer library. It
// builds the folder tree to scan, keeps the media records in a SQLite vault,
// talks to the simulated services or to real ones over libcurl, runs one scan
// and prints what the scan found.
#include <curl/curl.h>
#include <kumcat.h>
#include <sqlite3.h>

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "corrections.h"
#include "options.h"
#include "run.h"
#include "util.h"

namespace kscan {
namespace {

// The command line, and what it asks short of a scan: the usage, the
// version, or the corrections kept in the vault. kExitOk with *scan set when
// a scan is to run.
int front(int argc, char** argv, Options* o, bool* scan) {
  std::string why;
  *scan = false;
  if (!parse_options(argc, argv, o, &why)) {
    say_error("%s", why.c_str());
    return kExitUsage;
  }
  if (o->help) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o->version) {
    printf("kumcat-scan %s (library %s, SQLite %s, %s)\n", KUMCAT_VERSION_STRING, KUMCAT_VERSION_STRING,
           sqlite3_libversion(), curl_version());
    return kExitOk;
  }
  set_quiet(o->quiet);
  set_verbose(o->verbose);
  if (o->list_corrections || !o->uncorrect.empty()) return finish_output(corrections_mode(*o));
  *scan = true;
  return kExitOk;
}

int run(int argc, char** argv) {
  Options o;
  bool scan_asked = false;
  if (int st = front(argc, argv, &o, &scan_asked); !scan_asked) return st;
  Run r(std::move(o));
  for (int (*phase)(Run&) : {prepare_run, prepare_storage, prepare_services, pin_corrections})
    if (int st = phase(r); st != kExitOk) return st;
  scan(r);
  report(r);
  prune(r);
  return output(r);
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
