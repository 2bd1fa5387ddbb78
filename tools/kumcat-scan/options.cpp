#include "options.h"

#include <cstring>

#include "tree_source.h"
#include "util.h"

namespace kscan {

const char kUsage[] =
    "usage: kumcat-scan (--tree FILE | --dir PATH | --generate N) [options]\n"
    "\n"
    "Scans a folder tree with the media categorizer library and prints what it\n"
    "found: files added, updated, unchanged and unmatched.\n"
    "\n"
    "Where the tree comes from (exactly one):\n"
    "  --tree FILE              a tree document (JSON) as the simulated storage reads it\n"
    "  --dir PATH               a real folder: names, sizes and modification times;\n"
    "                           symbolic links are followed, loops and unreadable\n"
    "                           folders are skipped with a warning\n"
    "  --generate N             a synthetic library of N files (1..1000000)\n"
    "\n"
    "The vault:\n"
    "  --vault FILE             SQLite database holding the media records and the\n"
    "                           kept service answers (created when missing); without\n"
    "                           it an in-memory database\n"
    "  --vault-max-size SIZE    let the vault file grow to SIZE bytes at most (K, M or\n"
    "                           G for KiB, MiB, GiB); a group of records that does not\n"
    "                           fit is not stored and the scan stops (status 4)\n"
    "\n"
    "The services (default: the library's built-in simulated services):\n"
    "  --routes FILE            answers of the simulated services (routes document)\n"
    "  --matcher-host URL       use the real services over HTTPS, with this title\n"
    "                           matcher base URL (https:// only)\n"
    "  --connect-timeout SEC    connection timeout of each request (default 10)\n"
    "  --timeout SEC            total time limit of each request (default 30)\n"
    "  --cacert FILE            trust the CA certificates in FILE (PEM) instead of the\n"
    "                           system store; verification always stays on\n"
    "  --connect-to H:P:H2:P2   connect to H2:P2 for requests to H:P (repeatable)\n"
    "  --cache-ttl TIME         serve a matcher or is-movie answer from the vault while\n"
    "                           it is younger than TIME (seconds, or with s, m, h, d;\n"
    "                           default 7d; 0 turns the cache off); a server's\n"
    "                           Cache-Control no-store or max-age decides instead\n"
    "  --refresh                ask the services again, keeping the new answers\n"
    "  --queue-credential-file FILE\n"
    "                           file whose first line is the credential sent with the\n"
    "                           scan-completed message (never given on the command line)\n"
    "\n"
    "The scan:\n"
    "  --user ID                user id of the scan (default: local)\n"
    "  --config-id ID           runtime configuration id (default: default)\n"
    "  --root PATH              folder of the tree where the walk starts (default /)\n"
    "  --max-depth N            deepest folder level walked, root = 0 (1..4096; default 32)\n"
    "  --include PATH           only process files at or under PATH (repeatable)\n"
    "  --exclude PATH           skip PATH and everything under it (repeatable)\n"
    "  --ext .EXT               a video extension, lower case with its dot (repeatable;\n"
    "                           replaces the built-in list)\n"
    "  --add-new-only           skip files the media-index service already lists\n"
    "  --correction-mode        scan only files that have a manual correction\n"
    "  --correct ITEMKEY=IMDBID pin a file (by item key) to an IMDb id before the scan\n"
    "                           (repeatable)\n"
    "\n"
    "Output:\n"
    "  --list                   also list every file with its outcome, IMDb id, season\n"
    "                           and episode, and item key (the key --correct takes)\n"
    "  --json                   print the result document (JSON) instead of the summary\n"
    "  --quiet                  print nothing but errors (and the --json document)\n"
    "  --verbose                also print the library's log lines on stderr\n"
    "  --help                   this text\n"
    "  --version                the program's and the library's version\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP stop a running scan at once (a request in flight\n"
    "is cut short); the records reached are stored and the summary printed. A\n"
    "second signal quits without either.\n"
    "\n"
    "Exit status: 0 scan completed; 1 internal failure; 2 bad command line;\n"
    "3 an input (tree, folder, routes, credential file) cannot be read; 4 vault\n"
    "failure (a record could not be read or stored; the scan stops); 5 library\n"
    "setup failed; 20+n the scan failed with the library's result code -n (for\n"
    "example 23 matcher unavailable, 28 cancelled by a signal); 130 quit by a\n"
    "second signal.\n";

namespace {

struct OptionDef {
  const char* name;
  bool takes_value;
};

const OptionDef kOptionDefs[] = {
    {"--tree", true},        {"--dir", true},          {"--generate", true},
    {"--vault", true},       {"--vault-max-size", true}, {"--routes", true},
    {"--matcher-host", true}, {"--cache-ttl", true},   {"--refresh", false},
    {"--connect-timeout", true}, {"--timeout", true},  {"--cacert", true},
    {"--connect-to", true},  {"--queue-credential-file", true},
    {"--user", true},        {"--config-id", true},    {"--root", true},
    {"--max-depth", true},   {"--include", true},      {"--exclude", true},
    {"--ext", true},         {"--add-new-only", false}, {"--correction-mode", false},
    {"--correct", true},     {"--json", false},        {"--list", false},        {"--quiet", false},
    {"--verbose", false},    {"--help", false},        {"--version", false},
};

bool set_source(Options* o, Options::Source s, const std::string& arg, const std::string& opt,
                std::string* why) {
  if (o->source != Options::kNone) {
    *why = opt + ": give only one of --tree, --dir and --generate";
    return false;
  }
  o->source = s;
  o->source_arg = arg;
  return true;
}

// Bytes, or a number with K, M or G (powers of 1024); above 0.
bool parse_size(const std::string& text, long long* out) {
  if (text.empty()) return false;
  std::string digits = text;
  long long unit = 1;
  switch (text.back()) {
    case 'K': unit = 1LL << 10; digits.pop_back(); break;
    case 'M': unit = 1LL << 20; digits.pop_back(); break;
    case 'G': unit = 1LL << 30; digits.pop_back(); break;
    default: break;
  }
  long long v;
  if (!parse_int(digits, 1, (1LL << 50) / unit, &v) || digits[0] == '+') return false;
  *out = v * unit;
  return true;
}

bool nonempty(const std::string& opt, const std::string& v, std::string* why) {
  if (!v.empty()) return true;
  *why = opt + " needs a non-empty value";
  return false;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* o, std::string* why) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string value;
    bool inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inline_value = true;
      }
    } else {
      *why = "unexpected argument '" + printable(arg) + "' (see --help)";
      return false;
    }
    const OptionDef* def = nullptr;
    for (const OptionDef& s : kOptionDefs)
      if (arg == s.name) def = &s;
    if (!def) {
      if (arg == "--queue-credential" || arg == "--password" || arg == "--secret")
        *why = arg + ": a credential is never taken on the command line; use --queue-credential-file FILE";
      else
        *why = "unknown option " + printable(arg) + " (see --help)";
      return false;
    }
    if (def->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        *why = arg + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!def->takes_value && inline_value) {
      *why = arg + " takes no value";
      return false;
    }

    if (arg == "--tree" || arg == "--dir") {
      if (!nonempty(arg, value, why)) return false;
      if (!set_source(o, arg == "--tree" ? Options::kTree : Options::kDir, value, arg, why)) return false;
    } else if (arg == "--generate") {
      if (!parse_int(value, 1, kGenerateMax, &o->generate)) {
        *why = "--generate needs a file count of 1..1000000 (got '" + printable(value) + "')";
        return false;
      }
      if (!set_source(o, Options::kGenerate, value, arg, why)) return false;
    } else if (arg == "--vault") {
      if (!nonempty(arg, value, why)) return false;
      o->vault = value;
    } else if (arg == "--vault-max-size") {
      if (!parse_size(value, &o->vault_max_bytes)) {
        *why = "--vault-max-size needs a size in bytes, or with K, M or G, such as 2M (got '" + printable(value) + "')";
        return false;
      }
    } else if (arg == "--cache-ttl") {
      if (!parse_duration(value, &o->cache.ttl)) {
        *why = "--cache-ttl needs a time such as 3600, 90m, 12h or 7d (got '" + printable(value) + "')";
        return false;
      }
      o->cache_set = true;
    } else if (arg == "--refresh") {
      o->cache.refresh = true;
      o->cache_set = true;
    } else if (arg == "--routes") {
      if (!nonempty(arg, value, why)) return false;
      o->routes = value;
    } else if (arg == "--matcher-host") {
      if (!nonempty(arg, value, why)) return false;
      o->matcher_host = value;
    } else if (arg == "--connect-timeout" || arg == "--timeout") {
      long* ms = arg == "--timeout" ? &o->curl.total_timeout_ms : &o->curl.connect_timeout_ms;
      if (!parse_seconds_ms(value, 3600, ms)) {
        *why = arg + " needs a number of seconds above 0 and at most 3600 (got '" + printable(value) + "')";
        return false;
      }
    } else if (arg == "--cacert") {
      if (!nonempty(arg, value, why)) return false;
      o->curl.ca_file = value;
    } else if (arg == "--connect-to") {
      int colons = 0;
      for (char c : value) colons += c == ':';
      if (colons < 3) {
        *why = "--connect-to needs HOST:PORT:CONNECT-HOST:CONNECT-PORT (got '" + printable(value) + "')";
        return false;
      }
      o->curl.connect_to.push_back(value);
    } else if (arg == "--queue-credential-file") {
      if (!nonempty(arg, value, why)) return false;
      o->credential_file = value;
    } else if (arg == "--user") {
      if (!nonempty(arg, value, why)) return false;
      o->user = value;
    } else if (arg == "--config-id") {
      if (!nonempty(arg, value, why)) return false;
      o->config_id = value;
    } else if (arg == "--root") {
      o->root_set = true;
      o->root = value;
    } else if (arg == "--max-depth") {
      if (!parse_int(value, -1000000000LL, 1000000000LL, &o->max_depth)) {
        *why = "--max-depth needs a whole number (got '" + printable(value) + "')";
        return false;
      }
      o->max_depth_set = true;
    } else if (arg == "--include") {
      o->include.push_back(value);
    } else if (arg == "--exclude") {
      o->exclude.push_back(value);
    } else if (arg == "--ext") {
      bool ok = value.size() >= 2 && value[0] == '.' && value.size() <= 63;
      for (char c : value) ok = ok && !(c >= 'A' && c <= 'Z');
      if (!ok) {
        *why = "--ext needs a lower-case extension with its dot, such as .mkv (got '" + printable(value) + "')";
        return false;
      }
      o->ext.push_back(value);
    } else if (arg == "--add-new-only") {
      o->add_new_only = true;
    } else if (arg == "--correction-mode") {
      o->correction_mode = true;
    } else if (arg == "--correct") {
      // Item keys may hold '=' (they carry paths); IMDb ids do not.
      size_t eq = value.rfind('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        *why = "--correct needs ITEMKEY=IMDBID (got '" + printable(value) + "')";
        return false;
      }
      o->corrections.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--json") {
      o->json = true;
    } else if (arg == "--list") {
      o->list = true;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "--help") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    }
  }
  if (o->help || o->version) return true;
  if (o->source == Options::kNone) {
    *why = "say where the tree comes from: --tree FILE, --dir PATH or --generate N (see --help)";
    return false;
  }
  if (!o->routes.empty() && !o->matcher_host.empty()) {
    *why = "--routes scripts the simulated services and cannot be used with --matcher-host";
    return false;
  }
  if (o->matcher_host.empty() &&
      (!o->curl.ca_file.empty() || !o->curl.connect_to.empty() || o->cache_set)) {
    *why = "--cacert, --connect-to, --cache-ttl and --refresh apply to the real services only (give --matcher-host)";
    return false;
  }
  // The configuration id goes into every record, which is JSON and holds
  // UTF-8 only: with anything else no record could be stored.
  if (!valid_utf8(o->config_id)) {
    *why = "--config-id must be valid UTF-8 (got '" + printable(o->config_id) + "')";
    return false;
  }
  if (o->cache.refresh && o->cache.ttl == 0) {
    *why = "--refresh keeps new answers in the cache, which --cache-ttl 0 turns off";
    return false;
  }
  return true;
}

}  // namespace kscan
