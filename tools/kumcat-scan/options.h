// options.h - the command line of kumcat-scan.
#ifndef KUMCAT_SCAN_OPTIONS_H
#define KUMCAT_SCAN_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

#include "answer_cache.h"
#include "curl_transport.h"

namespace kscan {

struct Options {
  enum Source { kNone, kTree, kDir, kGenerate };
  Source source = kNone;
  std::string source_arg;  // the --tree file ("-": standard input) or the --dir folder
  long long generate = 0;

  std::string vault;   // empty: in-memory database
  long long vault_max_bytes = 0;  // 0: no cap
  std::string routes;  // simulated services only; "-": standard input
  std::string matcher_host;
  CurlOptions curl;
  CachePolicy cache;
  bool cache_set = false;  // --cache-ttl or --refresh given

  std::string user = "local";
  std::string config_id = "default";
  bool root_set = false;
  std::string root;
  bool max_depth_set = false;
  long long max_depth = 0;
  std::vector<std::string> include, exclude, ext;
  bool add_new_only = false;
  bool correction_mode = false;
  std::vector<std::pair<std::string, std::string>> corrections;  // item key, IMDb id
  std::string credential_file;  // "-": standard input
  bool prune = false;
  bool dry_run = false;  // --prune lists what it would remove, and keeps it
  bool hidden = false;   // --dir takes hidden names and .nomedia folders in

  bool json = false;
  bool list = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Parses argv (getopt_long: short and long options, "--" ends them, one
// operand is the folder to scan). Every value is checked here. False with a
// one-line reason for a bad command line.
bool parse_options(int argc, char** argv, Options* o, std::string* why);

extern const char kUsage[];

}  // namespace kscan

#endif
