#include "options.h"

#include <getopt.h>

#include <cstring>

#include "tree_source.h"
#include "util.h"

namespace kscan {

const char kUsage[] =
    "usage: kumcat-scan [options] (--tree FILE | --dir PATH | --generate N | PATH)\n"
    "\n"
    "Scans a folder tree with the media categorizer library and prints what it\n"
    "found: files added, updated, unchanged and unmatched.\n"
    "\n"
    "Where the tree comes from (exactly one):\n"
    "  --tree FILE              a tree document (JSON) as the simulated storage reads it\n"
    "                           (- reads it from standard input)\n"
    "  --dir PATH               a real folder, read folder by folder as the scan goes:\n"
    "                           names, sizes and modification times; symbolic links\n"
    "                           are followed, each folder is read once; names that\n"
    "                           begin with . and folders holding a .nomedia file are\n"
    "                           left out; loops, broken links and unreadable folders\n"
    "                           are skipped with a warning; a PATH operand does the\n"
    "                           same (after -- it may begin with -)\n"
    "  --hidden                 with --dir: take hidden names and .nomedia folders in\n"
    "  --generate N             a synthetic library of N files (1..1000000)\n"
    "\n"
    "The vault:\n"
    "  --vault FILE             SQLite database holding the media records and the\n"
    "                           kept service answers (created when missing); without\n"
    "                           it an in-memory database\n"
    "  --vault-max-size SIZE    let the vault file grow to SIZE bytes at most (K, M or\n"
    "                           G for KiB, MiB, GiB); a group of records that does not\n"
    "                           fit is not stored and the scan stops (status 4)\n"
    "  --prune                  after a completed scan of the whole tree, remove this\n"
    "                           user's media records whose file (the record's \"Key\")\n"
    "                           the scan did not see (files renamed, resized or deleted\n"
    "                           since); it does not run when anything the scan could\n"
    "                           not see was left out (an unreadable folder, say);\n"
    "                           refused with --include, --exclude, --root, --ext,\n"
    "                           --add-new-only and --correction-mode\n"
    "  --dry-run                with --prune: list the records it would remove, and\n"
    "                           keep them\n"
    "\n"
    "The services (default: the library's built-in simulated services):\n"
    "  --routes FILE            answers of the simulated services (routes document;\n"
    "                           - reads it from standard input)\n"
    "  --matcher-host URL       use the real services over HTTPS, with this title\n"
    "                           matcher base URL (https:// only)\n"
    "  --connect-timeout SEC    connection timeout of each request (default 10)\n"
    "  --timeout SEC            total time limit of each request (default 30)\n"
    "  --cacert FILE            trust the CA certificates in FILE (PEM; - reads them\n"
    "                           from standard input) instead of the system store;\n"
    "                           verification always stays on\n"
    "  --connect-to H:P:H2:P2   connect to H2:P2 for requests to H:P (repeatable; an\n"
    "                           empty part means any host or port, or the same one)\n"
    "  --cache-ttl TIME         serve a matcher or is-movie answer from the vault while\n"
    "                           it is younger than TIME (seconds, or with s, m, h, d;\n"
    "                           default 7d; 0 turns the cache off); a server's\n"
    "                           Cache-Control no-store or max-age decides instead\n"
    "  --refresh                ask the services again, keeping the new answers\n"
    "  --queue-credential-file FILE\n"
    "                           file whose first line is the credential sent with the\n"
    "                           scan-completed message (never given on the command\n"
    "                           line; - reads it from standard input); without it the\n"
    "                           message is not sent\n"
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
    "  --correct ITEMKEY=IMDBID pin a file (by item key, as --list prints it) to an\n"
    "                           IMDb id before the scan (repeatable)\n"
    "\n"
    "Output:\n"
    "  --list                   also list every file with its outcome, IMDb id, season\n"
    "                           and episode, and item key (the key --correct takes),\n"
    "                           and every unmatched file (else the first 20)\n"
    "  --json                   print one JSON document instead of the summary\n"
    "  -q, --quiet              print nothing but errors and record warnings (and the\n"
    "                           --json document)\n"
    "  -v, --verbose            also print the library's log lines and notes on stderr\n"
    "  -h, --help               this text\n"
    "  -V, --version            the program's and the library's version\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP stop a running scan at once (a request in flight\n"
    "is cut short); the records reached are stored and the summary printed. A\n"
    "second signal quits without either.\n"
    "\n"
    "Exit status: 0 scan completed; 1 internal failure; 2 bad command line;\n"
    "3 an input (tree, folder, routes, credential file) cannot be read; 4 vault\n"
    "failure (a record could not be read or stored; the scan stops); 5 library\n"
    "setup failed; 6 the scan completed but some files ended in ERROR; 7 the\n"
    "scan completed but folders that could not be read were skipped; 20+n the\n"
    "scan failed with the library's result code -n (for example 23 matcher\n"
    "unavailable, 28 cancelled by a signal); 130 quit by a second signal.\n"
    "\n"
    "The manual page kumcat-scan(1) describes the tree and routes documents.\n";

namespace {

// Option values beyond the short options' characters.
enum OptionId {
  kOptTree = 256, kOptDir, kOptGenerate, kOptVault, kOptVaultMaxSize, kOptPrune, kOptRoutes,
  kOptMatcherHost, kOptCacheTtl, kOptRefresh, kOptConnectTimeout, kOptTimeout, kOptCacert, kOptConnectTo,
  kOptCredentialFile, kOptUser, kOptConfigId, kOptRoot, kOptMaxDepth, kOptInclude, kOptExclude, kOptExt,
  kOptAddNewOnly, kOptCorrectionMode, kOptCorrect, kOptJson, kOptList, kOptDryRun, kOptHidden,
};

const struct option kLongOptions[] = {
    {"tree", required_argument, nullptr, kOptTree},
    {"dir", required_argument, nullptr, kOptDir},
    {"generate", required_argument, nullptr, kOptGenerate},
    {"vault", required_argument, nullptr, kOptVault},
    {"vault-max-size", required_argument, nullptr, kOptVaultMaxSize},
    {"prune", no_argument, nullptr, kOptPrune},
    {"dry-run", no_argument, nullptr, kOptDryRun},
    {"hidden", no_argument, nullptr, kOptHidden},
    {"routes", required_argument, nullptr, kOptRoutes},
    {"matcher-host", required_argument, nullptr, kOptMatcherHost},
    {"cache-ttl", required_argument, nullptr, kOptCacheTtl},
    {"refresh", no_argument, nullptr, kOptRefresh},
    {"connect-timeout", required_argument, nullptr, kOptConnectTimeout},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"cacert", required_argument, nullptr, kOptCacert},
    {"connect-to", required_argument, nullptr, kOptConnectTo},
    {"queue-credential-file", required_argument, nullptr, kOptCredentialFile},
    {"user", required_argument, nullptr, kOptUser},
    {"config-id", required_argument, nullptr, kOptConfigId},
    {"root", required_argument, nullptr, kOptRoot},
    {"max-depth", required_argument, nullptr, kOptMaxDepth},
    {"include", required_argument, nullptr, kOptInclude},
    {"exclude", required_argument, nullptr, kOptExclude},
    {"ext", required_argument, nullptr, kOptExt},
    {"add-new-only", no_argument, nullptr, kOptAddNewOnly},
    {"correction-mode", no_argument, nullptr, kOptCorrectionMode},
    {"correct", required_argument, nullptr, kOptCorrect},
    {"json", no_argument, nullptr, kOptJson},
    {"list", no_argument, nullptr, kOptList},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// "--name" of an option value, or "-c" for a short option without a long one.
std::string option_name(int id) {
  for (const struct option* o = kLongOptions; o->name; o++)
    if (o->val == id) return std::string("--") + o->name;
  return id > 0 && id < 256 ? std::string("-") + static_cast<char>(id) : std::string("?");
}

bool set_source(Options* o, Options::Source s, const std::string& arg, const std::string& opt,
                std::string* why) {
  if (o->source != Options::kNone) {
    *why = opt + ": give only one of --tree, --dir, --generate and a folder operand";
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

bool utf8_text(const std::string& opt, const std::string& v, std::string* why) {
  if (valid_utf8(v)) return true;
  *why = opt + " must be valid UTF-8 (got '" + printable(v) + "')";
  return false;
}

// A port of --connect-to: empty (any, or the same) or 1..65535.
bool port_ok(const std::string& p) {
  long long v;
  return p.empty() || (p[0] != '+' && p[0] != '-' && parse_int(p, 1, 65535, &v));
}

// Splits "HOST:PORT" off the front of text (a host may be a bracketed IPv6
// address); the rest after the port's colon goes to *rest.
bool host_port(const std::string& text, bool last, std::string* rest) {
  size_t at = 0;
  if (!text.empty() && text[0] == '[') {
    at = text.find(']');
    if (at == std::string::npos) return false;
    at++;
    if (at >= text.size() || text[at] != ':') return false;
  } else {
    at = text.find(':');
    if (at == std::string::npos) return false;
    for (size_t i = 0; i < at; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c == 0x7F || c == '/' || c == '@') return false;
    }
  }
  size_t port_end = last ? text.size() : text.find(':', at + 1);
  if (port_end == std::string::npos) return false;
  if (!port_ok(text.substr(at + 1, port_end - at - 1))) return false;
  if (!last) *rest = text.substr(port_end + 1);
  return true;
}

// HOST:PORT:CONNECT-HOST:CONNECT-PORT as libcurl's connect-to takes it.
bool connect_to_ok(const std::string& v) {
  std::string rest;
  return host_port(v, false, &rest) && host_port(rest, true, nullptr);
}

// An https:// URL with a host and nothing a terminal or a request line would
// take as a control.
bool https_url_ok(const std::string& v) {
  if (v.compare(0, 8, "https://") != 0 || v.size() == 8 || v[8] == '/' || v[8] == ':') return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options* o, std::string* why) {
  // A credential is never taken on the command line; say so before getopt
  // reads "--queue-credential" as an abbreviation of the file option.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") break;
    std::string name = a.substr(0, a.find('='));
    if (name == "--queue-credential" || name == "--password" || name == "--secret" || name == "--token") {
      *why = name + ": a credential is never taken on the command line; use --queue-credential-file FILE";
      return false;
    }
  }

  opterr = 0;
  optind = 1;
  int stdin_users = 0;
  std::string stdin_first;
  auto takes_stdin = [&](const std::string& opt, const std::string& v) {
    if (v != "-") return true;
    if (stdin_users++ == 0) {
      stdin_first = opt;
      return true;
    }
    *why = opt + " -: standard input is already read by " + stdin_first;
    return false;
  };

  int c;
  int longindex = -1;
  while ((c = getopt_long(argc, argv, ":hVqv", kLongOptions, &longindex)) != -1) {
    const std::string value = optarg ? optarg : "";
    const std::string opt = option_name(c);
    switch (c) {
      case ':':
        *why = option_name(optopt) + " needs a value";
        return false;
      case '?': {
        std::string given = argv[optind - 1] ? argv[optind - 1] : "";
        if (optopt && given.compare(0, 2, "--") == 0 && given.find('=') != std::string::npos) {
          *why = option_name(optopt) + " takes no value";
        } else if (optopt && given.compare(0, 2, "--") != 0) {
          *why = std::string("unknown option -") + printable(std::string(1, static_cast<char>(optopt))) +
                 " (see --help)";
        } else {
          *why = "unknown option " + printable(given.substr(0, given.find('='))) + " (see --help)";
        }
        return false;
      }
      case kOptTree:
        if (!nonempty(opt, value, why) || !takes_stdin(opt, value)) return false;
        if (!set_source(o, Options::kTree, value, opt, why)) return false;
        break;
      case kOptDir:
        if (!nonempty(opt, value, why)) return false;
        if (value == "-") {
          *why = "--dir needs a folder; - (standard input) is not one";
          return false;
        }
        if (!set_source(o, Options::kDir, value, opt, why)) return false;
        break;
      case kOptGenerate:
        if (!parse_int(value, 1, kGenerateMax, &o->generate)) {
          *why = "--generate needs a file count of 1..1000000 (got '" + printable(value) + "')";
          return false;
        }
        if (!set_source(o, Options::kGenerate, value, opt, why)) return false;
        break;
      case kOptVault:
        if (!nonempty(opt, value, why)) return false;
        if (value == "-") {
          *why = "--vault needs a database file; standard input cannot hold one";
          return false;
        }
        o->vault = value;
        break;
      case kOptVaultMaxSize:
        if (!parse_size(value, &o->vault_max_bytes)) {
          *why = "--vault-max-size needs a size in bytes, or with K, M or G, such as 2M (got '" + printable(value) +
                 "')";
          return false;
        }
        break;
      case kOptPrune:
        o->prune = true;
        break;
      case kOptDryRun:
        o->dry_run = true;
        break;
      case kOptHidden:
        o->hidden = true;
        break;
      case kOptCacheTtl:
        if (!parse_duration(value, &o->cache.ttl)) {
          *why = "--cache-ttl needs a time such as 3600, 90m, 12h or 7d (got '" + printable(value) + "')";
          return false;
        }
        o->cache_set = true;
        break;
      case kOptRefresh:
        o->cache.refresh = true;
        o->cache_set = true;
        break;
      case kOptRoutes:
        if (!nonempty(opt, value, why) || !takes_stdin(opt, value)) return false;
        o->routes = value;
        break;
      case kOptMatcherHost:
        if (!https_url_ok(value)) {
          *why = "--matcher-host needs an https:// URL with a host, such as https://matcher.example (got '" +
                 printable(value) + "')";
          return false;
        }
        o->matcher_host = value;
        break;
      case kOptConnectTimeout:
      case kOptTimeout: {
        long* ms = c == kOptTimeout ? &o->curl.total_timeout_ms : &o->curl.connect_timeout_ms;
        if (!parse_seconds_ms(value, 3600, ms)) {
          *why = opt + " needs a number of seconds above 0 and at most 3600 (got '" + printable(value) + "')";
          return false;
        }
        break;
      }
      case kOptCacert:
        if (!nonempty(opt, value, why) || !takes_stdin(opt, value)) return false;
        o->curl.ca_file = value;
        break;
      case kOptConnectTo:
        if (!connect_to_ok(value)) {
          *why = "--connect-to needs HOST:PORT:CONNECT-HOST:CONNECT-PORT with ports of 1..65535 (got '" +
                 printable(value) + "')";
          return false;
        }
        o->curl.connect_to.push_back(value);
        break;
      case kOptCredentialFile:
        if (!nonempty(opt, value, why) || !takes_stdin(opt, value)) return false;
        o->credential_file = value;
        break;
      case kOptUser:
        if (!nonempty(opt, value, why) || !utf8_text(opt, value, why)) return false;
        o->user = value;
        break;
      case kOptConfigId:
        // The configuration id goes into every record, which is JSON and
        // holds UTF-8 only: with anything else no record could be stored.
        if (!nonempty(opt, value, why) || !utf8_text(opt, value, why)) return false;
        o->config_id = value;
        break;
      case kOptRoot:
        if (!nonempty(opt, value, why) || !utf8_text(opt, value, why)) return false;
        o->root_set = true;
        o->root = value;
        break;
      case kOptMaxDepth:
        if (!parse_int(value, 1, 4096, &o->max_depth)) {
          *why = "--max-depth needs a whole number of 1..4096 (got '" + printable(value) + "')";
          return false;
        }
        o->max_depth_set = true;
        break;
      case kOptInclude:
      case kOptExclude:
        // Paths of the tree are UTF-8; a rule of separators only names no
        // folder (the library would ignore it).
        if (!utf8_text(opt, value, why)) return false;
        if (value.find_first_not_of("/\\") == std::string::npos) {
          *why = opt + " needs a path below the root, such as Movies (got '" + printable(value) + "')";
          return false;
        }
        (c == kOptInclude ? o->include : o->exclude).push_back(value);
        break;
      case kOptExt: {
        bool ok = value.size() >= 2 && value[0] == '.' && value.size() <= 63;
        for (char ch : value) ok = ok && !(ch >= 'A' && ch <= 'Z');
        if (!ok) {
          *why = "--ext needs a lower-case extension with its dot, such as .mkv (got '" + printable(value) + "')";
          return false;
        }
        o->ext.push_back(value);
        break;
      }
      case kOptAddNewOnly:
        o->add_new_only = true;
        break;
      case kOptCorrectionMode:
        o->correction_mode = true;
        break;
      case kOptCorrect: {
        // Item keys may hold '=' (they carry paths); IMDb ids do not. The key
        // is read back from the form --list prints.
        size_t eq = value.rfind('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
          *why = "--correct needs ITEMKEY=IMDBID (got '" + printable(value) + "')";
          return false;
        }
        std::string id = value.substr(eq + 1);
        if (!is_imdb_id(id)) {
          *why = "--correct needs an IMDb id of tt and 7 to 10 digits after the last '=' (got '" + printable(id) +
                 "')";
          return false;
        }
        o->corrections.emplace_back(unprintable(value.substr(0, eq)), id);
        break;
      }
      case kOptJson:
        o->json = true;
        break;
      case kOptList:
        o->list = true;
        break;
      case 'q':
        o->quiet = true;
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        o->help = true;
        break;
      case 'V':
        o->version = true;
        break;
      default:
        *why = "unknown option (see --help)";
        return false;
    }
  }
  // Operands: one folder to scan.
  for (int i = optind; i < argc; i++) {
    std::string arg = argv[i];
    if (i > optind) {
      *why = "unexpected argument '" + printable(arg) + "' (one folder at most; see --help)";
      return false;
    }
    if (arg.empty() || arg == "-") {
      *why = "unexpected argument '" + printable(arg) + "' (a folder operand names a folder; see --help)";
      return false;
    }
    if (!set_source(o, Options::kDir, arg, "the folder operand", why)) return false;
  }
  if (o->help || o->version) return true;
  if (o->source == Options::kNone) {
    *why = "say where the tree comes from: --tree FILE, --dir PATH, --generate N or a folder (see --help)";
    return false;
  }
  if (!o->routes.empty() && !o->matcher_host.empty()) {
    *why = "--routes scripts the simulated services and cannot be used with --matcher-host";
    return false;
  }
  if (o->matcher_host.empty() && (!o->curl.ca_file.empty() || !o->curl.connect_to.empty() || o->cache_set)) {
    *why = "--cacert, --connect-to, --cache-ttl and --refresh apply to the real services only (give --matcher-host)";
    return false;
  }
  if (o->cache.refresh && o->cache.ttl == 0) {
    *why = "--refresh keeps new answers in the cache, which --cache-ttl 0 turns off";
    return false;
  }
  if (o->dry_run && !o->prune) {
    *why = "--dry-run shows what --prune would remove: give --prune with it";
    return false;
  }
  if (o->hidden && o->source != Options::kDir) {
    *why = "--hidden applies to a real folder only (--dir PATH or a folder operand)";
    return false;
  }
  if (o->prune) {
    const char* narrow = !o->include.empty() ? "--include"
                         : !o->exclude.empty() ? "--exclude"
                         : o->root_set         ? "--root"
                         : !o->ext.empty()     ? "--ext"
                         : o->add_new_only     ? "--add-new-only"
                         : o->correction_mode  ? "--correction-mode"
                                               : nullptr;
    if (narrow) {
      *why = std::string("--prune cannot be used with ") + narrow +
             ": it removes the records of every file the scan does not see, so it needs a scan of the whole tree";
      return false;
    }
  }
  return true;
}

}  // namespace kscan
