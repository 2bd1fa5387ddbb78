#include "routes.h"

#include <kumcat.h>

#include "json_doc.h"
#include "util.h"

namespace kscan {

namespace {

// How much of an id that is refused a warning shows.
constexpr size_t kShownIdMax = 40;

// The library's refusal text, prefixed with where it happened.
bool refused(const std::string& where, std::string* why) {
  // Meant to be called right after the library call that failed, as the text is the library's last
  // error. The result is false in each case, so callers can return it directly.
  std::string e = kumcat_last_error();
  *why = where + ": " + (e.empty() ? "refused" : e);
  return false;
}

// The caller makes the type test and passes its result as ok; v serves only to name the type that
// was found. The type name brings its own article, as in "must be an array".
bool is(yyjson_val* v, bool ok, const std::string& where, const char* type_name, std::string* why) {
  if (ok) return true;
  *why = where + " must be " + type_name + ", not " + json_type_name(v);
  return false;
}

// Refusing unknown names turns a misspelt member into an error: an entry with "imbd" is reported
// and not read as one without an id.
bool only_members(yyjson_val* obj, std::initializer_list<const char*> allowed, const std::string& where,
                  std::string* why) {
  size_t i, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(obj, i, max, k, v) {
    bool known = false;
    for (const char* a : allowed) known = known || yyjson_equals_str(k, a);
    if (!known) {
      *why = where + ": unknown member \"" + printable(std::string(yyjson_get_str(k), yyjson_get_len(k))) + "\"";
      return false;
    }
  }
  return true;
}

// A string member as the library takes it; false when it holds a NUL, which
// would cut it short.
bool text_of(yyjson_val* v, const std::string& where, std::string* out, std::string* why) {
  out->assign(yyjson_get_str(v), yyjson_get_len(v));
  if (out->find('\0') == std::string::npos) return true;
  *why = where + " must not hold a NUL character";
  return false;
}

// Whether a route's id is an IMDb id, as the program demands of the real
// matcher's answers; one that is not makes the route a no match, with a
// warning.
bool id_checked(const std::string& where, const std::string& name, const std::string& id,
                std::vector<std::string>* warnings) {
  if (is_imdb_id(id)) return true;
  warnings->push_back(where + " answers '" + printable(id.substr(0, kShownIdMax)) + "' for " + printable(name) +
                      ", which is not an IMDb id: taken as no match");
  return false;
}

// "corrections": an object from item-key hash to IMDb id. An id that is not
// one is dropped with a warning, as the real service's are.
std::string checked_corrections(yyjson_val* obj, std::vector<std::string>* warnings) {
  std::string out = "{";
  size_t i, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(obj, i, max, k, v) {
    // The library takes the id as a C text: what it reads is what is checked.
    if (yyjson_is_str(v) && yyjson_get_str(v)[0] && !is_imdb_id(yyjson_get_str(v))) {
      std::string key(yyjson_get_str(k), yyjson_get_len(k));
      warnings->push_back("\"corrections\".\"" + printable(key) + "\" is '" +
                          printable(std::string(yyjson_get_str(v)).substr(0, kShownIdMax)) +
                          "', which is not an IMDb id: dropped");
      continue;
    }
    if (out.size() > 1) out += ',';
    out += json_text(k) + ":" + json_text(v);
  }
  return out + "}";
}

// "matcher": [{"name": N, "imdb": ID, "status": S}, ...]
bool load_matcher(yyjson_val* arr, std::vector<std::string>* warnings, std::string* why) {
  if (!is(arr, yyjson_is_arr(arr), "\"matcher\"", "an array", why)) return false;
  size_t i, max;
  yyjson_val* r;
  yyjson_arr_foreach(arr, i, max, r) {
    std::string where = "\"matcher\"[" + std::to_string(i) + "]";
    if (!is(r, yyjson_is_obj(r), where, "an object", why)) return false;
    if (!only_members(r, {"name", "imdb", "status"}, where, why)) return false;
    yyjson_val* name = yyjson_obj_get(r, "name");
    yyjson_val* imdb = yyjson_obj_get(r, "imdb");
    yyjson_val* status = yyjson_obj_get(r, "status");
    if (!name) {
      *why = where + ": \"name\" is missing";
      return false;
    }
    std::string n, id;
    if (!is(name, yyjson_is_str(name), where + ".name", "a string", why) || !text_of(name, where + ".name", &n, why))
      return false;
    if (imdb && (!is(imdb, yyjson_is_str(imdb), where + ".imdb", "a string", why) ||
                 !text_of(imdb, where + ".imdb", &id, why)))
      return false;
    long long code = 200;
    if (status) {
      if (!is(status, yyjson_is_int(status), where + ".status", "an integer", why)) return false;
      if (!yyjson_is_uint(status) || yyjson_get_uint(status) < 100 || yyjson_get_uint(status) > 999) {
        *why = where + ".status must be an HTTP status (100..999)";
        return false;
      }
      code = static_cast<long long>(yyjson_get_uint(status));
    }
    if (code >= 200 && code < 300 && id.empty()) {
      *why = where + ": a success answer needs \"imdb\"";
      return false;
    }
    const bool no_id = code >= 200 && code < 300 && !id_checked(where, n, id, warnings);
    if (no_id) code = 404;
    if (ku_fake_set_matcher(n.c_str(), imdb && !no_id ? id.c_str() : nullptr, static_cast<int32_t>(code)) !=
        KUMCAT_OK)
      return refused(where, why);
  }
  return true;
}

// "tvshows": [{"name": N, "imdb": ID}, ...]
bool load_tvshows(yyjson_val* arr, std::vector<std::string>* warnings, std::string* why) {
  if (!is(arr, yyjson_is_arr(arr), "\"tvshows\"", "an array", why)) return false;
  size_t i, max;
  yyjson_val* r;
  yyjson_arr_foreach(arr, i, max, r) {
    std::string where = "\"tvshows\"[" + std::to_string(i) + "]";
    if (!is(r, yyjson_is_obj(r), where, "an object", why)) return false;
    if (!only_members(r, {"name", "imdb"}, where, why)) return false;
    yyjson_val* name = yyjson_obj_get(r, "name");
    yyjson_val* imdb = yyjson_obj_get(r, "imdb");
    if (!name || !imdb) {
      *why = where + ": needs \"name\" and \"imdb\"";
      return false;
    }
    std::string n, id;
    if (!is(name, yyjson_is_str(name), where + ".name", "a string", why) || !text_of(name, where + ".name", &n, why))
      return false;
    if (!is(imdb, yyjson_is_str(imdb), where + ".imdb", "a string", why) || !text_of(imdb, where + ".imdb", &id, why))
      return false;
    if (n.empty() || id.empty()) {
      *why = where + ": \"name\" and \"imdb\" must not be empty";
      return false;
    }
    int32_t rc = id_checked(where, n, id, warnings) ? ku_fake_set_tvshow(n.c_str(), id.c_str())
                                                    : ku_fake_set_matcher(n.c_str(), nullptr, 404);
    if (rc != KUMCAT_OK) return refused(where, why);
  }
  return true;
}

// "movies": {"tt...": true|false, ...}
bool load_movies(yyjson_val* obj, std::string* why) {
  if (!is(obj, yyjson_is_obj(obj), "\"movies\"", "an object", why)) return false;
  size_t i, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(obj, i, max, k, v) {
    std::string id(yyjson_get_str(k), yyjson_get_len(k));
    // The key goes through printable() for messages only; the library gets the raw bytes.
    std::string where = "\"movies\".\"" + printable(id) + "\"";
    // text_of() is given the key, not the value: id already holds these bytes, and the call is
    // there to refuse a key with a NUL in it.
    if (!is(v, yyjson_is_bool(v), where, "true or false", why) || !text_of(k, where, &id, why)) return false;
    // A false value is installed as an answer too and is not the same as leaving the id out.
    if (ku_fake_set_ismovie(id.c_str(), yyjson_is_true(v) ? 1 : 0) != KUMCAT_OK) return refused(where, why);
  }
  return true;
}

}  // namespace

bool routes_load_file(const std::string& path, std::vector<std::string>* warnings, std::string* why) {
  std::string text, err;
  if (!read_file(path, &text, &err, size_t{16} << 20)) {
    *why = err;
    return false;
  }
  JsonDoc doc;
  if (!doc.parse(text, false, &err)) {
    *why = "not JSON: " + err;
    return false;
  }
  yyjson_val* root = doc.root();
  if (!is(root, yyjson_is_obj(root), "the document", "an object", why)) return false;
  if (!only_members(root, {"comment", "matcher", "tvshows", "movies", "corrections", "indexed", "fail"},
                    "the document", why))
    return false;
  if (yyjson_val* v = yyjson_obj_get(root, "matcher"); v && !load_matcher(v, warnings, why)) return false;
  if (yyjson_val* v = yyjson_obj_get(root, "tvshows"); v && !load_tvshows(v, warnings, why)) return false;
  if (yyjson_val* v = yyjson_obj_get(root, "movies"); v && !load_movies(v, why)) return false;
  if (yyjson_val* v = yyjson_obj_get(root, "corrections")) {
    if (!is(v, yyjson_is_obj(v), "\"corrections\"", "an object", why)) return false;
    if (ku_fake_set_corrections(checked_corrections(v, warnings).c_str()) != KUMCAT_OK)
      return refused("\"corrections\"", why);
  }
  if (yyjson_val* v = yyjson_obj_get(root, "indexed")) {
    if (!is(v, yyjson_is_arr(v), "\"indexed\"", "an array", why)) return false;
    if (ku_fake_set_indexed(json_text(v).c_str()) != KUMCAT_OK) return refused("\"indexed\"", why);
  }
  if (yyjson_val* v = yyjson_obj_get(root, "fail")) {
    std::string f;
    if (!is(v, yyjson_is_str(v), "\"fail\"", "a string", why) || !text_of(v, "\"fail\"", &f, why)) return false;
    if (ku_fake_fail_matcher(f.c_str()) != KUMCAT_OK) return refused("\"fail\"", why);
  }
  return true;
}

// Stops at the first refusal, with the library's text but not the route's name in the reason. An
// empty pool makes no calls and succeeds.
bool routes_install_pool(const std::vector<PoolRoute>& pool, std::string* why) {
  for (const PoolRoute& r : pool) {
    // A route goes to one table only: a show by its name and id, anything else as a matcher answer
    // with status 200, the same code load_matcher() takes when none is given.
    int32_t rc = r.tv ? ku_fake_set_tvshow(r.name.c_str(), r.imdb.c_str())
                      : ku_fake_set_matcher(r.name.c_str(), r.imdb.c_str(), 200);
    if (rc != KUMCAT_OK) return refused("synthetic library routes", why);
  }
  return true;
}

}  // namespace kscan
