#include "tree_source.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util.h"

namespace kscan {

namespace {

// Writes a JSON document into memory through stdio, so a document of any
// length is produced piece by piece without rebuilding a string.
class JsonStream {
 public:
  JsonStream() { f_ = open_memstream(&buf_, &len_); }
  ~JsonStream() {
    if (f_) fclose(f_);
    free(buf_);
  }
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  bool ok() const { return f_ != nullptr; }
  void raw(const char* s) { fputs(s, f_); }
  void ch(char c) { fputc(c, f_); }
  void num(long long v) { fprintf(f_, "%lld", v); }
  // A JSON string of the bytes as they are: quote, backslash and control
  // characters are escaped; bytes that are not UTF-8 pass through so that the
  // library's own validation decides about them.
  void str(const char* s, size_t n) {
    fputc('"', f_);
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        fputc('\\', f_);
        fputc(c, f_);
      } else if (c < 0x20) {
        fprintf(f_, "\\u%04x", c);
      } else {
        fputc(c, f_);
      }
    }
    fputc('"', f_);
  }
  void str(const std::string& s) { str(s.data(), s.size()); }
  void key(const char* k) {
    str(k, strlen(k));
    fputc(':', f_);
  }
  // Closes the stream and moves the document into *out.
  bool finish(std::string* out) {
    bool good = !ferror(f_);
    if (fclose(f_) != 0) good = false;
    f_ = nullptr;
    if (!good) return false;
    out->assign(buf_, len_);
    return true;
  }

 private:
  FILE* f_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// ---- Folder on disk ------------------------------------------------------

struct DirWalk {
  JsonStream* out;
  TreeDoc* doc;
  // Folders on the way down from the root, and every folder entered: a
  // folder reached again through another link is read only the first time.
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  std::set<std::pair<dev_t, ino_t>> entered;
  long long files = 0;

  // A warning about path; `lost` when something under it is not scanned.
  void warn(const char* what, const std::string& path, int err, bool lost = true) {
    std::string w = std::string(what) + " " + printable(path);
    if (err) w += std::string(": ") + strerror(err);
    doc->warnings.push_back(w);
    if (lost) doc->left_out++;
  }

  // Names of a folder, sorted bytewise so the same folder always gives the
  // same document. False with errno set when the folder cannot be read.
  static bool read_names(const std::string& path, std::vector<std::string>* names) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
      errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err) {
      errno = err;
      return false;
    }
    std::sort(names->begin(), names->end());
    return true;
  }

  static long long mtime_ms(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

  // Writes the members of the folder's children array. `level` is the
  // folder's own level (root 0).
  void children(const std::string& path, const std::vector<std::string>& names, int level) {
    bool first = true;
    for (const std::string& name : names) {
      std::string full = path == "/" ? "/" + name : path + "/" + name;
      // The library takes UTF-8 names only.
      if (!valid_utf8(name)) {
        warn("name is not valid UTF-8, left out:", full, 0);
        continue;
      }
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) {
        warn("cannot read", full, errno);
        continue;
      }
      if (S_ISLNK(st.st_mode) && stat(full.c_str(), &st) != 0) {
        bool loop = errno == ELOOP;
        warn(loop ? "symbolic link loop at" : "broken symbolic link", full, 0, !loop);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        auto id = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
          warn("symbolic link loop at", full, 0, false);
          continue;
        }
        bool deep = level + 1 >= kTreeMaxLevel;
        if (!deep && !entered.insert(id).second) {
          warn("folder already scanned through another path, left out:", full, 0, false);
          continue;
        }
        std::vector<std::string> sub;
        if (!deep && !read_names(full, &sub)) {
          warn("cannot read folder", full, errno);
          continue;
        }
        if (!first) out->ch(',');
        first = false;
        out->raw("{");
        out->key("name");
        out->str(name);
        if (deep) {
          // Its children would lie below the deepest level a document holds.
          warn("folder too deep, its content is left out:", full, 0);
          out->raw(",\"folder\":true}");
          continue;
        }
        out->raw(",\"children\":[");
        ancestors.push_back(id);
        children(full, sub, level + 1);
        ancestors.pop_back();
        out->raw("]}");
      } else if (S_ISREG(st.st_mode)) {
        if (!first) out->ch(',');
        first = false;
        out->raw("{");
        out->key("name");
        out->str(name);
        out->raw(",\"size\":");
        out->num(static_cast<long long>(st.st_size));
        long long ms = mtime_ms(st);
        if (ms >= 0) {
          out->raw(",\"mtime_ms\":");
          out->num(ms);
        }
        out->ch('}');
        files++;
      }
      // Sockets, pipes and devices are not media files: left out.
    }
  }
};

}  // namespace

bool tree_from_file(const std::string& path, TreeDoc* doc, std::string* why) {
  if (!read_file(path, &doc->json, why, kTreeFileMax)) return false;
  if (doc->json.empty()) {
    *why = "the file is empty";
    return false;
  }
  if (!read_tree_facts(doc->json, &doc->facts, why)) return false;
  doc->files = doc->facts.files;
  for (const LeftOut& e : doc->facts.left_out)
    doc->warnings.push_back("tree entry left out (" + e.reason + "): " + printable(e.path));
  doc->left_out = static_cast<long long>(doc->facts.left_out.size());
  return true;
}

bool tree_from_dir(const std::string& path, TreeDoc* doc, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = "not a folder";
    return false;
  }
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> names;
  if (!DirWalk::read_names(base, &names)) {
    *why = strerror(errno);
    return false;
  }
  JsonStream out;
  if (!out.ok()) {
    *why = strerror(errno);
    return false;
  }
  DirWalk w{&out, doc, {}, {}, 0};
  w.ancestors.emplace_back(st.st_dev, st.st_ino);
  w.entered.emplace(st.st_dev, st.st_ino);
  out.raw("{\"name\":\"\",\"children\":[");
  w.children(base, names, 0);
  out.raw("]}");
  if (!out.finish(&doc->json)) {
    *why = "out of memory";
    return false;
  }
  doc->files = w.files;
  return true;
}

// ---- Synthetic library -----------------------------------------------------

namespace {

constexpr int kMovieTitles = 150;
constexpr int kShows = 50;
constexpr int kShelf = 500;

int movie_year(int k) { return 1950 + (k * 7) % 70; }
int show_year(int s) { return 1990 + (s * 3) % 30; }

void name_file(JsonStream* out, const char* name, const char* title, int year, long long size,
               long long mtime) {
  out->raw("{");
  out->key("name");
  out->str(name, strlen(name));
  if (title) {
    out->raw(",");
    out->key("title");
    out->str(title, strlen(title));
    out->raw(",\"year\":");
    out->num(year);
  }
  out->raw(",\"size\":");
  out->num(size);
  out->raw(",\"mtime_ms\":");
  out->num(mtime);
  out->ch('}');
}

}  // namespace

bool tree_from_generate(long long n, TreeDoc* doc, std::vector<PoolRoute>* pool, std::string* why) {
  if (n < 1 || n > kGenerateMax) {
    *why = "count out of range";
    return false;
  }
  JsonStream out;
  if (!out.ok()) {
    *why = strerror(errno);
    return false;
  }
  const long long episodes = n / 5;
  const long long movies = n - episodes;
  char name[160], title[96], folder[64];

  out.raw("{\"name\":\"\",\"children\":[{\"name\":\"Movies\",\"children\":[");
  for (long long j = 0; j < movies; j++) {
    if (j % kShelf == 0) {
      if (j) out.raw("]},");
      snprintf(folder, sizeof folder, "Shelf %04lld", j / kShelf);
      out.raw("{");
      out.key("name");
      out.str(folder, strlen(folder));
      out.raw(",\"children\":[");
    } else {
      out.ch(',');
    }
    long long size = 700LL * 1024 * 1024 + j * 4096;
    long long mtime = 1500000000000LL + j * 60000;
    int k = static_cast<int>(j % kMovieTitles);
    if (j % 97 == 13) {
      snprintf(name, sizeof name, "notes-%07lld.txt", j);
      name_file(&out, name, nullptr, 0, 1200, mtime);
    } else if (j % 61 == 7) {
      snprintf(name, sizeof name, "Home Video %07lld.mp4", j);
      name_file(&out, name, nullptr, 0, size, mtime);
    } else {
      snprintf(title, sizeof title, "Synthetic Movie %03d", k);
      snprintf(name, sizeof name, "Synthetic.Movie.%03d.%d.Copy%07lld.mkv", k, movie_year(k), j);
      name_file(&out, name, title, movie_year(k), size, mtime);
    }
  }
  if (movies) out.raw("]}");
  out.raw("]}");

  if (episodes) {
    out.raw(",{\"name\":\"Series\",\"children\":[");
    bool first_show = true;
    for (int s = 0; s < kShows; s++) {
      long long count = episodes / kShows + (s < episodes % kShows ? 1 : 0);
      if (!count) continue;
      long long per_season = std::max(24LL, (count + 98) / 99);
      snprintf(title, sizeof title, "Synthetic Show %02d", s);
      if (!first_show) out.ch(',');
      first_show = false;
      out.raw("{");
      out.key("name");
      out.str(title, strlen(title));
      out.raw(",\"children\":[");
      for (long long q = 0; q < count; q++) {
        long long season = q / per_season + 1, ep = q % per_season + 1;
        if (q % per_season == 0) {
          if (q) out.raw("]},");
          snprintf(folder, sizeof folder, "Season %02lld", season);
          out.raw("{");
          out.key("name");
          out.str(folder, strlen(folder));
          out.raw(",\"children\":[");
        } else {
          out.ch(',');
        }
        snprintf(name, sizeof name, "Synthetic.Show.%02d.S%02lldE%02lld.mkv", s, season, ep);
        name_file(&out, name, title, show_year(s), 350LL * 1024 * 1024 + q * 512,
                  1600000000000LL + q * 3600000);
      }
      out.raw("]}]}");
    }
    out.raw("]}");
  }
  out.raw("]}");
  if (!out.finish(&doc->json)) {
    *why = "out of memory";
    return false;
  }
  doc->files = n;

  for (int k = 0; k < kMovieTitles; k++) {
    snprintf(title, sizeof title, "Synthetic Movie %03d %d", k, movie_year(k));
    snprintf(name, sizeof name, "tt9%06d", k);
    pool->push_back({title, name, false});
  }
  for (int s = 0; s < kShows; s++) {
    snprintf(title, sizeof title, "Synthetic Show %02d %d", s, show_year(s));
    snprintf(name, sizeof name, "tt8%06d", s);
    pool->push_back({title, name, true});
  }
  return true;
}

}  // namespace kscan
