/*
 * Turns the command line into an Options object, or into one sentence saying why it is refused.
 * The table kSpecs drives the work: getopt's option list is built from it, and for each option
 * read, check_value tests the text by the row's kind before the row's member or function stores
 * it. Operands follow, then the rules between options, which need the whole line read first.
 * Functions returning bool give false with the reason in *why, and the first refusal ends the
 * parse. The order matters: the credential check runs ahead of getopt, and operands are found
 * through the optind that getopt leaves behind.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>

#include "ku_toolkit.h"
#include "tree_source.h"
#include "util.h"

namespace kscan {

// Written by hand and not built from kSpecs, so an option, range or default that changes in the
// table has to be changed here too; the 1000000 of --generate, for instance, repeats kGenerateMax.
const char kUsage[] =
    "usage: kumcat-scan [options] (--tree FILE | --dir PATH | --generate N | PATH)\n"
    "       kumcat-scan --vault FILE [--user ID] (--corrections | --uncorrect ITEMKEY...)\n"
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
    "                           (max-age up to 30 days, and never beyond TIME)\n"
    "  --refresh                ask the services again, keeping the new answers\n"
    "  --queue-credential-file FILE\n"
    "                           file whose first line is the credential sent with the\n"
    "                           scan-completed message (never given on the command\n"
    "                           line, nor this option abbreviated; - reads it from\n"
    "                           standard input); without it the message is not sent\n"
    "\n"
    "The scan:\n"
    "  --user ID                user id of the scan (default: local)\n"
    "  --config-id ID           runtime configuration id (default: default)\n"
    "  --root PATH              folder of the tree where the walk starts (default /)\n"
    "  --max-depth N            deepest folder level walked, root = 0 (1..4096; default 32)\n"
    "  --include PATH           only process files at or under PATH (repeatable)\n"
    "  --exclude PATH           skip PATH and everything under it (repeatable)\n"
    "  --ext .EXT               a video extension, lower case with its dot (repeatable):\n"
    "                           .EXT alone replaces the built-in list, +.EXT adds to\n"
    "                           it and -.EXT takes one away; the built-in list is\n"
    "                           .m4v .mp4 .mkv .avi .rmvb .webm .m2ts .ogv .flv .mpg\n"
    "                           .m3u .mov .vob .mpeg .f4v .rm (.m2ts files and empty\n"
    "                           files are never taken for their extension)\n"
    "  --add-new-only           skip files the media-index service already lists\n"
    "  --correction-mode        scan only files that have a manual correction\n"
    "  --correct ITEMKEY=IMDBID pin a file (by item key, as --list prints it) to an\n"
    "                           IMDb id before the scan (repeatable); refused for a key\n"
    "                           that no video file under --root (whatever --include\n"
    "                           and --exclude say) and no stored record of the user has\n"
    "\n"
    "Corrections (with --vault, without a tree; nothing is scanned):\n"
    "  --corrections            list the user's corrections: IMDb id and item key\n"
    "  --uncorrect ITEMKEY      remove the user's correction of a file (repeatable;\n"
    "                           the correction key --corrections prints for a file\n"
    "                           whose item key is not known is taken too)\n"
    "  --episodes wide|fixed    how season and episode numbers are read from the\n"
    "                           names of series files (default fixed: the library's\n"
    "                           fixed rules; wide: the spellings of release names at\n"
    "                           large, season 0 for specials)\n"
    "\n"
    "Output:\n"
    "  --list                   also list every file with its outcome, IMDb id, kind\n"
    "                           (movie or series, - when no service said), season and\n"
    "                           episode, and item key (the key --correct takes),\n"
    "                           and every unmatched file (else the first 20)\n"
    "  --json                   print one JSON document instead of the summary\n"
    "  -q, --quiet              print nothing but errors and record warnings (and the\n"
    "                           --json document)\n"
    "  -v, --verbose            also print the library's log lines and notes on stderr\n"
    "                           (not with --quiet)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the program's and the library's version\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP stop a running scan at once (a request in flight\n"
    "is cut short); the records reached are stored and the summary printed. A\n"
    "second signal quits without either, and so does a signal once the records\n"
    "are committed (while pruning or printing).\n"
    "\n"
    "Exit status:\n"
    "  0    scan completed (or corrections listed or removed)\n"
    "  1    internal failure, or the output could not be written (whatever else\n"
    "       happened)\n"
    "  2    bad command line\n"
    "  3    an input (tree, folder, routes, credential file) cannot be read\n"
    "  4    vault failure (a record could not be read or stored; the scan stops)\n"
    "  5    library setup failed\n"
    "  6    the scan completed but some files ended in ERROR\n"
    "  7    the scan completed but folders or entries that could not be read were\n"
    "       skipped\n"
    "  20+n the scan failed with the library's result code -n:\n"
    "       21 transport failure; 22 HTTP error (a status below 500, such as an\n"
    "       is-movie 404); 23 matcher unavailable (status 500 or more, or no\n"
    "       answer); 25 vault failure; 26 folder walk exceeded --max-depth;\n"
    "       27 cycle in the folder graph; 28 cancelled by a signal; 29 writes not\n"
    "       armed; 30 no transport; 31 the storage could not be opened or the\n"
    "       --root folder listed; 32 no vault; 33 invalid argument; 34 out of\n"
    "       memory\n"
    "  130  quit by a second signal (or a signal before the scan)\n"
    "\n"
    "The manual page kumcat-scan(1) describes the tree and routes documents.\n";

namespace {

// The one place where a tree source is stored, shared by --tree, --dir, --generate and the folder
// operand. It relies on source still being kNone when nothing was chosen; opt serves the message
// alone.
bool set_source(Options* o, Options::Source s, const std::string& arg, const std::string& opt,
                std::string* why) {
  // The test is whether a source was given, not whether it differs, so "--dir a --dir a" is
  // refused just as "--dir a b" is.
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
  // back() on an empty string is undefined, so this has to come before the switch.
  if (text.empty()) return false;
  std::string digits = text;
  // Stays 1 for a plain byte count. A suffix sets the factor and is cut from digits, so that
  // parse_int sees the number alone; the suffixes are upper case only.
  long long unit = 1;
  switch (text.back()) {
    case 'K': unit = 1LL << 10; digits.pop_back(); break;
    case 'M': unit = 1LL << 20; digits.pop_back(); break;
    case 'G': unit = 1LL << 30; digits.pop_back(); break;
    default: break;
  }
  long long v;
  // Dividing the upper limit by the unit keeps v * unit at 2^50 or below, so the product cannot
  // overflow. "2M" gives unit 1048576 and digits "2", is checked against 2^30, and yields 2097152.
  // A leading plus is refused separately, whatever parse_int makes of it.
  if (!parse_int(digits, 1, (1LL << 50) / unit, &v) || digits[0] == '+') return false;
  *out = v * unit;
  return true;
}

// An empty value does reach the options: "--vault=" hands getopt an empty argument, which is not
// the same as a missing one.
bool nonempty(const std::string& opt, const std::string& v, std::string* why) {
  if (!v.empty()) return true;
  *why = opt + " needs a non-empty value";
  return false;
}

// The refused text passes through printable on its way into the message, since by then it is known
// not to be valid UTF-8.
bool utf8_text(const std::string& opt, const std::string& v, std::string* why) {
  if (valid_utf8(v)) return true;
  *why = opt + " must be valid UTF-8 (got '" + printable(v) + "')";
  return false;
}

// A port of --connect-to: empty (any, or the same) or 1..65535.
bool port_ok(const std::string& p) {
  // Signs are refused before parse_int is asked, so "+443" is no port. The lower bound of 1
  // refuses "0"; leaving the port out is the way to say any.
  long long v;
  return p.empty() || (p[0] != '+' && p[0] != '-' && parse_int(p, 1, 65535, &v));
}

// Splits "HOST:PORT" off the front of text (a host may be a bracketed IPv6
// address); the rest after the port's colon goes to *rest.
bool host_port(const std::string& text, bool last, std::string* rest) {
  // In both branches below, at ends up on the colon between host and port.
  size_t at = 0;
  if (!text.empty() && text[0] == '[') {
    at = text.find(']');
    // A bracket left open, as in "[::1:443", is refused.
    if (at == std::string::npos) return false;
    at++;
    // The colons inside the brackets belong to the address, so the port's colon must follow the
    // closing bracket directly: "[::1]x:80" is refused here.
    if (at >= text.size() || text[at] != ':') return false;
  } else {
    at = text.find(':');
    if (at == std::string::npos) return false;
    // Runs over an unbracketed host only. With at = 0 there is nothing to check, which is how the
    // empty host that means "any" gets through. A slash or an @ is the sign of a URL typed in
    // place of a host.
    for (size_t i = 0; i < at; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c == 0x7F || c == '/' || c == '@') return false;
    }
  }
  // For the first pair the port ends at the next colon, and a missing one is an error. For the
  // last pair it runs to the end of the text, so a surplus colon lands in the port and is left to
  // port_ok.
  size_t port_end = last ? text.size() : text.find(':', at + 1);
  if (port_end == std::string::npos) return false;
  if (!port_ok(text.substr(at + 1, port_end - at - 1))) return false;
  // rest is written for the first pair alone, which is why the caller may pass nullptr with last
  // set.
  if (!last) *rest = text.substr(port_end + 1);
  return true;
}

// HOST:PORT:CONNECT-HOST:CONNECT-PORT as libcurl's connect-to takes it.
bool connect_to_ok(const std::string& v) {
  std::string rest;
  // The "[::1]:8443" of "a:443:[::1]:8443" is what the first call leaves in rest and the second
  // call checks. The && matters, since rest is filled only when the first call succeeds.
  return host_port(v, false, &rest) && host_port(rest, true, nullptr);
}

// An https:// URL with a host and nothing a terminal or a request line would
// take as a control.
bool https_url_ok(const std::string& v) {
  if (v.compare(0, 8, "https://") != 0 || v.size() == 8 || v[8] == '/' || v[8] == ':') return false;
  // Space, DEL and bytes of 0x80 and up are refused along with the controls, so a host name
  // outside ASCII has to be given in its ASCII form.
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// One --ext value: ".ext", "+.ext" or "-.ext", checked and kept in order.
bool ext_form(const std::string& value, std::vector<std::string>* forms, std::string* why) {
  // The sign is stepped over for the checks but stays in the stored form, because
  // resolve_extensions reads it to know what to do with the extension.
  const size_t at = !value.empty() && (value[0] == '+' || value[0] == '-') ? 1 : 0;
  const std::string ext = value.substr(at);
  // A longer one is no extension the library reads from a name.
  bool ok = ext.size() >= 2 && ext[0] == '.' && ext.size() <= KU_VIDEO_EXTENSION_MAX;
  // ASCII capitals only; once ok is false it stays false, so an earlier failure is not lost.
  for (char ch : ext) ok = ok && !(ch >= 'A' && ch <= 'Z');
  if (!ok) {
    *why = "--ext needs a lower-case extension with its dot, such as .mkv, +.ts or -.m3u (got '" +
           printable(value) + "')";
    return false;
  }
  forms->push_back(value);
  return true;
}

// The list the --ext forms make: the plain forms together replace the
// built-in list, then each +.ext adds one and each -.ext takes one away, in
// the order given. Taking away one the list lacks, or the last one, is
// refused (a typo would otherwise go unnoticed).
bool resolve_extensions(const std::vector<std::string>& forms, std::vector<std::string>* out, std::string* why) {
  // Two passes, so that plain forms set the base wherever they stand: "--ext +.ts --ext .mkv"
  // gives .mkv then .ts, the same as the other way round. Only the signed forms depend on their
  // order.
  std::vector<std::string> list;
  for (const std::string& f : forms)
    if (f[0] == '.' && std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  // No plain form was given, so the signed ones edit a copy of the built-in list.
  if (list.empty()) list = kDefaultVideoExtensions;
  for (const std::string& f : forms) {
    // Plain forms were taken in the first pass.
    if (f[0] == '.') continue;
    const std::string ext = f.substr(1);
    auto it = std::find(list.begin(), list.end(), ext);
    if (f[0] == '+') {
      // Adding an extension that is already there changes nothing and is no error, unlike taking
      // away one that is not.
      if (it == list.end()) list.push_back(ext);
    } else if (it == list.end()) {
      *why = "--ext " + printable(f) + ": " + printable(ext) + " is not in the list of video extensions";
      // A base of plain forms counts here: "--ext .mkv --ext -.avi" is refused, as the list then
      // holds .mkv alone.
      return false;
    } else {
      // Erasing invalidates it, which does no harm because each form looks up its own iterator.
      list.erase(it);
    }
  }
  // Reached by "--ext .mkv --ext -.mkv", for example. *out is assigned only after this test, so a
  // refusal leaves the caller's list as it was.
  if (list.empty()) {
    *why = "--ext: the options leave no video extension";
    return false;
  }
  *out = list;
  return true;
}

// --corrections and --uncorrect work on a vault file alone.
bool corrections_mode_ok(const Options& o, std::string* why) {
  // The caller has made sure that at least one of the two was given, so not --corrections means
  // --uncorrect. When both were given, the first branch names them itself and opt goes unused.
  const char* opt = o.list_corrections ? "--corrections" : "--uncorrect";
  if (o.list_corrections && !o.uncorrect.empty()) {
    *why = "give --corrections or --uncorrect, not both";
  } else if (o.source != Options::kNone) {
    *why = std::string(opt) + " scans nothing: give it without a tree (--tree, --dir, --generate or a folder)";
  } else if (o.vault.empty()) {
    *why = std::string(opt) + " needs --vault FILE: an in-memory vault holds no corrections";
  } else if (!o.corrections.empty()) {
    *why = std::string(opt) + " cannot be used with --correct";
  } else {
    return true;
  }
  return false;
}

// How an option's value is checked before the option takes it. Each kind
// has one checker; a refused value is told as "<option> needs <what> (got
// '<value>')", but for a path, which is told why it cannot be one.
enum Kind {
  // long_options looks at this kind too: it becomes no_argument, the other kinds
  // required_argument.
  kFlag,       // no value
  kNumber,     // a whole number of lo..hi
  kSeconds,    // seconds above 0 and at most hi, kept in milliseconds
  kDuration,   // a time such as 90m, in seconds
  kSize,       // bytes, or with K, M or G
  kPath,       // a file or folder; never standard input
  kInputPath,  // a file, or "-" for standard input (one option at most)
  kChoice,     // one of the words of choices
  kText,       // any non-empty text
  kUtf8Text,   // non-empty UTF-8
  kForm,       // a text the form accepts
  // check_value lets these through untouched, so the row's apply function must refuse bad values,
  // empty ones included, and write the reason.
  kOwn,        // the option checks its value itself
};

// What the options read so far: the options, and who reads standard input.
struct Parse {
  // Keeps the caller's pointers without owning them, and lives for one call of parse_options.
  Parse(Options* opts, std::string* reason) : o(opts), why(reason) {}
  Options* o;
  std::string* why;
  int stdin_users = 0;
  std::string stdin_first;
  // The --ext values as typed, signs included. They are gathered first and resolved after the last
  // option, because a later plain form changes what the earlier signed ones apply to.
  std::vector<std::string> ext_forms;

  // Standard input can be read through once, so the first option to name it claims it: "--tree -
  // --routes -" is refused with --tree named as the reader. The claim is not given back, so naming
  // "-" twice for the same option is refused too.
  bool takes_stdin(const std::string& opt, const std::string& v) {
    if (v != "-") return true;
    if (stdin_users++ == 0) {
      stdin_first = opt;
      return true;
    }
    *why = opt + " -: standard input is already read by " + stdin_first;
    return false;
  }
};

// A value as checked: the text, and the number its kind read from it.
struct Value {
  // Holds references, not copies: both strings must outlive the Value, so it must not be built
  // from temporaries. read_options keeps them as locals of the same loop turn.
  Value(const std::string& option, const std::string& value) : opt(option), text(value) {}
  const std::string& opt;
  const std::string& text;
  // Filled by check_value for kNumber, kDuration (in seconds) and kSize (in bytes); 0 for the
  // other kinds.
  long long number = 0;
  // Filled for kSeconds alone.
  long ms = 0;
};

using Apply = bool (*)(Parse&, const Value&);

// One row of the option table. Each row sets either flag or apply and leaves the other null;
// read_options tests flag first and otherwise calls apply without a null check, so a row with
// neither would crash.
struct Spec {
  const char* name;
  int short_name;  // 0: long only
  Kind kind;
  // Must be set for the kinds whose refusal quotes it: kPath, kNumber, kSeconds, kDuration, kSize,
  // kChoice and kForm. The others word their own reason, and their rows leave it null.
  const char* needs;  // what a refused value should have been
  // kNumber uses both bounds, inclusive by its checker's call; kSeconds passes on hi alone, and
  // the other kinds ignore them.
  long long lo, hi;
  bool (*form)(const std::string&);  // kForm
  const char* choices;                // kChoice: the words, space-separated
  bool Options::*flag;                // kFlag: the member set, or apply
  Apply apply;
};

// Builds the row of an option that sets one bool. The pointer to member lets read_options store it
// without a function for each such option.
Spec flag(const char* name, bool Options::*m, int short_name = 0) {
  return {name, short_name, kFlag, nullptr, 0, 0, nullptr, nullptr, m, nullptr};
}
// Leaves the short name at 0. A short option with a value would also need its letter and a colon
// in the string that read_options gives getopt_long.
Spec value(const char* name, Kind kind, const char* needs, Apply apply, long long lo = 0, long long hi = 0) {
  return {name, 0, kind, needs, lo, hi, nullptr, nullptr, nullptr, apply};
}
// The form function only answers yes or no, so needs has to describe the whole accepted form for
// the message.
Spec form(const char* name, bool (*ok)(const std::string&), const char* needs, Apply apply) {
  return {name, 0, kForm, needs, 0, 0, ok, nullptr, nullptr, apply};
}
// The words must be separated by single spaces, as one_of looks for each with one space on either
// side.
Spec choice(const char* name, const char* choices, const char* needs, Apply apply) {
  return {name, 0, kChoice, needs, 0, 0, nullptr, choices, nullptr, apply};
}

// Padding both sides with spaces makes the match cover whole words: " wide " is found in " wide
// fixed ", " wid " is not. A value holding a space is refused first, or "wide fixed" itself would
// match.
bool one_of(const std::string& v, const char* words) {
  std::string w = std::string(" ") + words + " ";
  return !v.empty() && v.find(' ') == std::string::npos && w.find(" " + v + " ") != std::string::npos;
}

// Item keys may hold '=' (they carry paths); IMDb ids do not. The key is
// read back from the form --list prints.
bool take_correction(Parse& p, const Value& v) {
  // The last '=' is the divider: "a=b=tt1234567" splits at position 3 into the key "a=b" and the
  // id "tt1234567".
  size_t eq = v.text.rfind('=');
  // Beside a missing '=', this catches an empty key (eq at 0) and an empty id (eq at the end).
  if (eq == std::string::npos || eq == 0 || eq + 1 == v.text.size()) {
    *p.why = "--correct needs ITEMKEY=IMDBID (got '" + printable(v.text) + "')";
    return false;
  }
  std::string id = v.text.substr(eq + 1);
  if (!is_imdb_id(id)) {
    *p.why = "--correct needs an IMDb id of tt and 7 to 10 digits after the last '=' (got '" + printable(id) + "')";
    return false;
  }
  // unprintable undoes the escapes of the listing, so a key copied from there becomes the stored
  // key again. The id was checked above and needs no such step.
  p.o->corrections.emplace_back(unprintable(v.text.substr(0, eq)), id);
  return true;
}

// Paths of the tree are UTF-8; a rule of separators only names no folder
// (the library would ignore it).
bool take_rule(Parse& p, const Value& v, std::vector<std::string>* rules) {
  if (!utf8_text(v.opt, v.text, p.why)) return false;
  // An empty value finds nothing either, so it is refused along with "/" and "\\"; the rows for
  // --include and --exclude therefore need no check of their own for emptiness.
  if (v.text.find_first_not_of("/\\") == std::string::npos) {
    *p.why = v.opt + " needs a path below the root, such as Movies (got '" + printable(v.text) + "')";
    return false;
  }
  rules->push_back(v.text);
  return true;
}

// A row's place has no fixed meaning, as ids are computed from it at run time, so rows may be
// moved or added freely. In the short functions "x = y, true" stores the value and then returns
// true. When an option is repeated, the last value replaces the earlier one, except where the
// function appends to a list or set_source refuses.
const Spec kSpecs[] = {
    value("tree", kInputPath, nullptr,
          [](Parse& p, const Value& v) { return set_source(p.o, Options::kTree, v.text, v.opt, p.why); }),
    value("dir", kPath, "a folder; - (standard input) is not one",
          [](Parse& p, const Value& v) { return set_source(p.o, Options::kDir, v.text, v.opt, p.why); }),
    value("generate", kNumber, "a file count of 1..1000000",
          [](Parse& p, const Value& v) {
            // Stored before set_source has agreed, which is harmless because a refusal fails the
            // whole parse.
            p.o->generate = v.number;
            return set_source(p.o, Options::kGenerate, v.text, v.opt, p.why);
          },
          1, kGenerateMax),
    value("vault", kPath, "a database file; standard input cannot hold one",
          [](Parse& p, const Value& v) { return p.o->vault = v.text, true; }),
    value("vault-max-size", kSize, "a size in bytes, or with K, M or G, such as 2M",
          [](Parse& p, const Value& v) { return p.o->vault_max_bytes = v.number, true; }),
    flag("prune", &Options::prune),
    flag("dry-run", &Options::dry_run),
    flag("hidden", &Options::hidden),
    value("routes", kInputPath, nullptr, [](Parse& p, const Value& v) { return p.o->routes = v.text, true; }),
    form("matcher-host", https_url_ok, "an https:// URL with a host, such as https://matcher.example",
         [](Parse& p, const Value& v) { return p.o->matcher_host = v.text, true; }),
    value("cache-ttl", kDuration, "a time such as 3600, 90m, 12h or 7d",
          [](Parse& p, const Value& v) {
            // A time of 0 is a meaningful value, so whether the option was given is kept apart
            // from it. cache_set is shared with --refresh and tells options_agree that either was
            // used.
            p.o->cache.ttl = v.number;
            p.o->cache.ttl_given = true;
            return p.o->cache_set = true;
          }),
    {"refresh", 0, kFlag, nullptr, 0, 0, nullptr, nullptr, nullptr,
     [](Parse& p, const Value&) {
       // Two members have to be set, which a flag row cannot do; hence a kFlag row with a function
       // and no member pointer.
       p.o->cache.refresh = true;
       return p.o->cache_set = true;
     }},
    value("connect-timeout", kSeconds, "a number of seconds above 0 and at most 3600",
          [](Parse& p, const Value& v) { return p.o->curl.connect_timeout_ms = v.ms, true; }, 0, 3600),
    value("timeout", kSeconds, "a number of seconds above 0 and at most 3600",
          [](Parse& p, const Value& v) { return p.o->curl.total_timeout_ms = v.ms, true; }, 0, 3600),
    value("cacert", kInputPath, nullptr, [](Parse& p, const Value& v) { return p.o->curl.ca_file = v.text, true; }),
    form("connect-to", connect_to_ok, "HOST:PORT:CONNECT-HOST:CONNECT-PORT with ports of 1..65535",
         [](Parse& p, const Value& v) { return p.o->curl.connect_to.push_back(v.text), true; }),
    value("queue-credential-file", kInputPath, nullptr,
          [](Parse& p, const Value& v) { return p.o->credential_file = v.text, true; }),
    value("user", kUtf8Text, nullptr, [](Parse& p, const Value& v) { return p.o->user = v.text, true; }),
    // The configuration id goes into every record, which is JSON and holds
    // UTF-8 only: with anything else no record could be stored.
    value("config-id", kUtf8Text, nullptr, [](Parse& p, const Value& v) { return p.o->config_id = v.text, true; }),
    value("root", kUtf8Text, nullptr,
          [](Parse& p, const Value& v) {
            // root_set records that the option was given, whatever its value, so "--root /" counts
            // as given when --prune is checked.
            p.o->root = v.text;
            return p.o->root_set = true;
          }),
    value("max-depth", kNumber, "a whole number of 1..4096",
          [](Parse& p, const Value& v) {
            p.o->max_depth = v.number;
            return p.o->max_depth_set = true;
          },
          1, 4096),
    value("include", kOwn, nullptr, [](Parse& p, const Value& v) { return take_rule(p, v, &p.o->include); }),
    value("exclude", kOwn, nullptr, [](Parse& p, const Value& v) { return take_rule(p, v, &p.o->exclude); }),
    value("ext", kOwn, nullptr, [](Parse& p, const Value& v) { return ext_form(v.text, &p.ext_forms, p.why); }),
    flag("add-new-only", &Options::add_new_only),
    flag("correction-mode", &Options::correction_mode),
    value("correct", kOwn, nullptr, take_correction),
    flag("corrections", &Options::list_corrections),
    value("uncorrect", kText, nullptr,
          [](Parse& p, const Value& v) { return p.o->uncorrect.push_back(unprintable(v.text)), true; }),
    choice("episodes", "wide fixed", "wide or fixed",
           [](Parse& p, const Value& v) { return p.o->episodes_wide = v.text == "wide", true; }),
    flag("json", &Options::json),
    flag("list", &Options::list),
    flag("quiet", &Options::quiet, 'q'),
    flag("verbose", &Options::verbose, 'v'),
    flag("help", &Options::help, 'h'),
    flag("version", &Options::version, 'V'),
};
// Taken from the array itself, so a new row needs no count changed.
constexpr int kSpecCount = static_cast<int>(sizeof kSpecs / sizeof kSpecs[0]);

// getopt's value of the option: its short name, or 256 and its place.
int option_id(int i) { return kSpecs[i].short_name ? kSpecs[i].short_name : 256 + i; }

// Undoes option_id. Short names are characters below 256 and the rest start at 256, so the two
// cannot collide: --tree, the first row, is 256, while -q and --quiet both come back as 'q'. An id
// of no row gives -1.
int spec_of(int id) {
  for (int i = 0; i < kSpecCount; i++)
    if (option_id(i) == id) return i;
  return -1;
}

// Built on the first call and kept for the life of the program, so the pointer read_options takes
// from data() stays valid. The names point into the table and are not copied.
const std::vector<struct option>& long_options() {
  static const std::vector<struct option> opts = [] {
    std::vector<struct option> v;
    for (int i = 0; i < kSpecCount; i++)
      v.push_back({kSpecs[i].name, kSpecs[i].kind == kFlag ? no_argument : required_argument, nullptr, option_id(i)});
    // getopt_long is given no length and stops at an entry of zeros, so this must stay last.
    v.push_back({nullptr, 0, nullptr, 0});
    return v;
  }();
  return opts;
}

// "--name" of an option value, or "-c" for a short option without a long one.
std::string option_name(int id) {
  // Options with a long name are told by it even when typed short: 'q' becomes "--quiet". The
  // fallback below serves ids without a row.
  int i = spec_of(id);
  if (i >= 0) return std::string("--") + kSpecs[i].name;
  return id > 0 && id < 256 ? std::string("-") + static_cast<char>(id) : std::string("?");
}

// The checker of the option's kind: true with the value read into v, or
// false with the reason.
bool check_value(Parse& p, const Spec& s, Value& v) {
  const std::string& t = v.text;
  // Kinds that only set ok share the message at the end; the path and text kinds return from
  // inside the switch with a reason already written.
  bool ok = true;
  switch (s.kind) {
    case kFlag: case kOwn: return true;
    case kNumber: ok = parse_int(t, s.lo, s.hi, &v.number); break;
    // The limit is in seconds, the result in milliseconds: with hi = 3600 the largest value is
    // 3600000.
    case kSeconds: ok = parse_seconds_ms(t, static_cast<double>(s.hi), &v.ms); break;
    case kDuration: ok = parse_duration(t, &v.number); break;
    case kSize: ok = parse_size(t, &v.number); break;
    case kChoice: ok = one_of(t, s.choices); break;
    case kForm: ok = s.form(t); break;
    case kPath:
      if (!nonempty(v.opt, t, p.why)) return false;
      // The message leaves the value out, since needs already speaks of standard input. Only the
      // bare "-" is meant; a folder of that name can be given as "./-".
      if (t == "-") *p.why = v.opt + " needs " + s.needs;
      return t != "-";
    // Emptiness is tested first, and only a value that passes can claim standard input.
    case kInputPath: return nonempty(v.opt, t, p.why) && p.takes_stdin(v.opt, t);
    case kText: return nonempty(v.opt, t, p.why);
    case kUtf8Text: return nonempty(v.opt, t, p.why) && utf8_text(v.opt, t, p.why);
  }
  if (!ok) *p.why = v.opt + " needs " + s.needs + " (got '" + printable(t) + "')";
  return ok;
}

// A credential is never taken on the command line; say so before getopt
// reads "--queue-credential" as an abbreviation of the file option.
bool no_credential_given(int argc, char** argv, std::string* why) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // What follows "--" is an operand and no option, so it is not looked at.
    if (a == "--") break;
    // Without an '=' find gives npos and substr keeps the whole argument. Cutting at the '=' also
    // keeps the value, which may be the credential, out of the message.
    std::string name = a.substr(0, a.find('='));
    // An abbreviation of --queue-credential-file is refused as well: typed
    // with a credential in place of the file, it would show the credential
    // in the message about a file that cannot be read.
    static const std::string kFull = "--queue-credential-file";
    // Five characters make "--que", the shortest prefix that fits this option alone; "--qu" also
    // begins --quiet, so getopt finds it ambiguous and refuses it. The full name is not shorter
    // than itself and passes.
    bool abbreviated = name.size() >= 5 && name.size() < kFull.size() && kFull.compare(0, name.size(), name) == 0;
    if (abbreviated || name == "--password" || name == "--secret" || name == "--token") {
      *why = name + ": a credential is never taken on the command line; use --queue-credential-file FILE" +
             (abbreviated ? " (in full)" : "");
      return false;
    }
  }
  return true;
}

// The reason for an option getopt does not know, or that takes no value.
std::string unknown_option(char** argv) {
  // For a long option, getopt has just moved past the argument it refused, so it stands one place
  // before optind.
  std::string given = argv[optind - 1] ? argv[optind - 1] : "";
  // optopt is 0 for an unknown long option but holds the id of a known one given a value it does
  // not take: "--json=1" comes here and is told as "--json takes no value".
  if (optopt && given.compare(0, 2, "--") == 0 && given.find('=') != std::string::npos)
    return option_name(optopt) + " takes no value";
  // For a short option optopt is the character itself, as the argument may hold several of them.
  if (optopt && given.compare(0, 2, "--") != 0)
    return std::string("unknown option -") + printable(std::string(1, static_cast<char>(optopt))) + " (see --help)";
  // The part after '=' is dropped, so a value given to a misspelt option is not echoed.
  return "unknown option " + printable(given.substr(0, given.find('='))) + " (see --help)";
}

// Each option through its kind's checker and into the options.
bool read_options(int argc, char** argv, Parse& p) {
  // Keeps getopt from printing messages of its own; the reasons go to *p.why instead.
  opterr = 0;
  // getopt keeps its place in this global, so it is set back to the first argument before each
  // parse.
  optind = 1;
  int c;
  int longindex = -1;
  // The leading colon makes getopt return ':' for a missing value, where it would else return '?'
  // as for an unknown option. None of the four letters is followed by a colon, so none takes a
  // value.
  while ((c = getopt_long(argc, argv, ":hVqv", long_options().data(), &longindex)) != -1) {
    if (c == ':') {
      *p.why = option_name(optopt) + " needs a value";
      return false;
    }
    if (c == '?') {
      *p.why = unknown_option(argv);
      return false;
    }
    int i = spec_of(c);
    if (i < 0) {
      *p.why = "unknown option (see --help)";
      return false;
    }
    const Spec& s = kSpecs[i];
    // optarg is null for an option without a value, and a std::string must not be built from null.
    const std::string text = optarg && s.kind != kFlag ? optarg : "";
    // Messages get the table's name, not the typed one: --vault-m is accepted as an abbreviation
    // and told as --vault-max-size.
    const std::string opt = option_name(c);
    // Refers to text and opt above, which is why both are named locals and not built in the call.
    Value v(opt, text);
    if (!check_value(p, s, v)) return false;
    if (s.flag)
      p.o->*s.flag = true;
    else if (!s.apply(p, v))
      return false;
  }
  return true;
}

// Operands: one folder to scan.
bool read_operands(int argc, char** argv, Options* o, std::string* why) {
  // getopt_long has moved the operands behind the options, so "PATH --list" works as well as
  // "--list PATH", and optind is the first of them. This therefore has to follow read_options.
  for (int i = optind; i < argc; i++) {
    std::string arg = argv[i];
    if (i > optind) {
      *why = "unexpected argument '" + printable(arg) + "' (one folder at most; see --help)";
      return false;
    }
    // Mirrors what kPath does for --dir. Other names beginning with '-' are accepted, as they can
    // only arrive after "--".
    if (arg.empty() || arg == "-") {
      *why = "unexpected argument '" + printable(arg) + "' (a folder operand names a folder; see --help)";
      return false;
    }
    // Goes through the same gate as --dir, so an operand beside any source option is refused.
    if (!set_source(o, Options::kDir, arg, "the folder operand", why)) return false;
  }
  return true;
}

// The options that go only with others, or not with others.
bool options_agree(const Options* o, std::string* why) {
  // Not reached for --help, --version or the corrections mode, none of which needs a tree.
  if (o->source == Options::kNone) {
    *why = "say where the tree comes from: --tree FILE, --dir PATH, --generate N or a folder (see --help)";
    return false;
  }
  if (!o->routes.empty() && !o->matcher_host.empty()) {
    *why = "--routes scripts the simulated services and cannot be used with --matcher-host";
    return false;
  }
  // cache_set stands in for the cache values, which alone would not show whether an option was
  // typed.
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
  // The folder operand is stored as kDir too, so one comparison covers both ways of naming a
  // folder.
  if (o->hidden && o->source != Options::kDir) {
    *why = "--hidden applies to a real folder only (--dir PATH or a folder operand)";
    return false;
  }
  if (o->prune) {
    // Names the first that applies in this order, so "--root X --ext .mkv" is told as --root. The
    // _set members are used where the value alone would not show that the option was given.
    const char* narrow = !o->include.empty() ? "--include"
                         : !o->exclude.empty() ? "--exclude"
                         : o->root_set         ? "--root"
                         : o->ext_set          ? "--ext"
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

}  // namespace

// Copied from the library's array, with the count giving the end pointer. It is built during
// static initialization, so an initializer in another source file must not count on it being
// filled; resolve_extensions reads it only once the program is running.
const std::vector<std::string> kDefaultVideoExtensions(ku_builtin_video_extensions,
                                                       ku_builtin_video_extensions + KU_BUILTIN_VIDEO_EXTENSIONS);

// On false, *why holds the reason and *o may be partly filled, so the caller must not use it.
bool parse_options(int argc, char** argv, Options* o, std::string* why) {
  // Must come before any other reading, so that no later message can quote a credential typed on
  // the command line.
  if (!no_credential_given(argc, argv, why)) return false;
  Parse p(o, why);
  if (!read_options(argc, argv, p) || !read_operands(argc, argv, o, why)) return false;
  // Help and version skip the rules between options but not the reading: "--help --bogus" is still
  // refused, while "--help" without a tree is fine.
  if (o->help || o->version) return true;
  if (o->quiet && o->verbose) {
    *why = "-q/--quiet and -v/--verbose cannot be used together";
    return false;
  }
  if (!p.ext_forms.empty() && !resolve_extensions(p.ext_forms, &o->ext, why)) return false;
  // Set before options_agree runs, as the --prune rule reads it. It stays false when the built-in
  // list is in use, and o->ext is then left untouched here.
  o->ext_set = !p.ext_forms.empty();
  // These modes take no tree, so they branch off here; options_agree would refuse them for lacking
  // one.
  if (o->list_corrections || !o->uncorrect.empty()) return corrections_mode_ok(*o, why);
  return options_agree(o, why);
}

}  // namespace kscan
