#include "routes.h"

#include <kumcat.h>

#include "json_reader.h"
#include "util.h"

namespace kscan {

namespace {

// The library's refusal text, prefixed with where it happened.
bool refused(const std::string& where, std::string* why) {
  std::string e = kumcat_last_error();
  *why = where + ": " + (e.empty() ? "refused" : e);
  return false;
}

bool is(const JValue& v, JValue::Type t, const std::string& where, const char* type_name,
        std::string* why) {
  if (v.type == t) return true;
  *why = where + " must be " + type_name + ", not " + v.type_name();
  return false;
}

bool only_members(const JValue& obj, std::initializer_list<const char*> allowed,
                  const std::string& where, std::string* why) {
  for (const auto& m : obj.members) {
    bool known = false;
    for (const char* a : allowed) known = known || m.first == a;
    if (!known) {
      *why = where + ": unknown member \"" + printable(m.first) + "\"";
      return false;
    }
  }
  return true;
}

// "matcher": [{"name": N, "imdb": ID, "status": S}, ...]
bool load_matcher(const JValue& arr, std::string* why) {
  if (!is(arr, JValue::Array, "\"matcher\"", "an array", why)) return false;
  for (size_t i = 0; i < arr.items.size(); i++) {
    const JValue& r = arr.items[i];
    std::string where = "\"matcher\"[" + std::to_string(i) + "]";
    if (!is(r, JValue::Object, where, "an object", why)) return false;
    if (!only_members(r, {"name", "imdb", "status"}, where, why)) return false;
    const JValue* name = r.get("name");
    const JValue* imdb = r.get("imdb");
    const JValue* status = r.get("status");
    if (!name) {
      *why = where + ": \"name\" is missing";
      return false;
    }
    if (!is(*name, JValue::String, where + ".name", "a string", why)) return false;
    if (imdb && !is(*imdb, JValue::String, where + ".imdb", "a string", why)) return false;
    long long code = 200;
    if (status) {
      if (!is(*status, JValue::Int, where + ".status", "an integer", why)) return false;
      if (status->i < 100 || status->i > 999) {
        *why = where + ".status must be an HTTP status (100..999)";
        return false;
      }
      code = status->i;
    }
    if (code >= 200 && code < 300 && (!imdb || imdb->s.empty())) {
      *why = where + ": a success answer needs \"imdb\"";
      return false;
    }
    if (ku_fake_set_matcher(name->s.c_str(), imdb ? imdb->s.c_str() : nullptr,
                            static_cast<int32_t>(code)) != KUMCAT_OK)
      return refused(where, why);
  }
  return true;
}

// "tvshows": [{"name": N, "imdb": ID}, ...]
bool load_tvshows(const JValue& arr, std::string* why) {
  if (!is(arr, JValue::Array, "\"tvshows\"", "an array", why)) return false;
  for (size_t i = 0; i < arr.items.size(); i++) {
    const JValue& r = arr.items[i];
    std::string where = "\"tvshows\"[" + std::to_string(i) + "]";
    if (!is(r, JValue::Object, where, "an object", why)) return false;
    if (!only_members(r, {"name", "imdb"}, where, why)) return false;
    const JValue* name = r.get("name");
    const JValue* imdb = r.get("imdb");
    if (!name || !imdb) {
      *why = where + ": needs \"name\" and \"imdb\"";
      return false;
    }
    if (!is(*name, JValue::String, where + ".name", "a string", why)) return false;
    if (!is(*imdb, JValue::String, where + ".imdb", "a string", why)) return false;
    if (name->s.empty() || imdb->s.empty()) {
      *why = where + ": \"name\" and \"imdb\" must not be empty";
      return false;
    }
    if (ku_fake_set_tvshow(name->s.c_str(), imdb->s.c_str()) != KUMCAT_OK) return refused(where, why);
  }
  return true;
}

// "movies": {"tt...": true|false, ...}
bool load_movies(const JValue& obj, std::string* why) {
  if (!is(obj, JValue::Object, "\"movies\"", "an object", why)) return false;
  for (const auto& m : obj.members) {
    std::string where = "\"movies\".\"" + printable(m.first) + "\"";
    if (!is(m.second, JValue::Bool, where, "true or false", why)) return false;
    if (ku_fake_set_ismovie(m.first.c_str(), m.second.b ? 1 : 0) != KUMCAT_OK)
      return refused(where, why);
  }
  return true;
}

}  // namespace

bool routes_load_file(const std::string& path, std::string* why) {
  std::string text, err;
  if (!read_file(path, &text, &err, size_t{16} << 20)) {
    *why = err;
    return false;
  }
  JValue doc;
  if (!json_parse(text, &doc, &err)) {
    *why = "not JSON (" + err + ")";
    return false;
  }
  if (!is(doc, JValue::Object, "the document", "an object", why)) return false;
  if (!only_members(doc, {"comment", "matcher", "tvshows", "movies", "corrections", "indexed", "fail"},
                    "the document", why))
    return false;
  if (const JValue* v = doc.get("matcher"); v && !load_matcher(*v, why)) return false;
  if (const JValue* v = doc.get("tvshows"); v && !load_tvshows(*v, why)) return false;
  if (const JValue* v = doc.get("movies"); v && !load_movies(*v, why)) return false;
  if (const JValue* v = doc.get("corrections")) {
    if (!is(*v, JValue::Object, "\"corrections\"", "an object", why)) return false;
    std::string body(text, v->begin, v->end - v->begin);
    if (ku_fake_set_corrections(body.c_str()) != KUMCAT_OK) return refused("\"corrections\"", why);
  }
  if (const JValue* v = doc.get("indexed")) {
    if (!is(*v, JValue::Array, "\"indexed\"", "an array", why)) return false;
    std::string body(text, v->begin, v->end - v->begin);
    if (ku_fake_set_indexed(body.c_str()) != KUMCAT_OK) return refused("\"indexed\"", why);
  }
  if (const JValue* v = doc.get("fail")) {
    if (!is(*v, JValue::String, "\"fail\"", "a string", why)) return false;
    if (ku_fake_fail_matcher(v->s.c_str()) != KUMCAT_OK) return refused("\"fail\"", why);
  }
  return true;
}

bool routes_install_pool(const std::vector<PoolRoute>& pool, std::string* why) {
  for (const PoolRoute& r : pool) {
    int32_t rc = r.tv ? ku_fake_set_tvshow(r.name.c_str(), r.imdb.c_str())
                      : ku_fake_set_matcher(r.name.c_str(), r.imdb.c_str(), 200);
    if (rc != KUMCAT_OK) return refused("synthetic library routes", why);
  }
  return true;
}

}  // namespace kscan
