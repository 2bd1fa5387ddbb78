#include "tree_source.h"

#include <algorithm>
#include <cerrno>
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
  // When the stream cannot be opened, f_ stays null. The writing methods do not test for that, so
  // ok() has to be checked before the first write.
  JsonStream() { f_ = open_memstream(&buf_, &len_); }
  // The stream writes into buf_ until it is closed, so the close comes before the free. After
  // finish() f_ is null and only the buffer is left to release.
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
    // The error flag has to be read before fclose ends the stream. The close also flushes, which
    // settles buf_ and len_, so the copy comes last. f_ is cleared even on failure so that the
    // destructor does not close it again.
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

// ---- Synthetic library -----------------------------------------------------

namespace {

constexpr int kMovieTitles = 150;
constexpr int kShows = 50;
constexpr int kShelf = 500;

// Depends on k alone, so file names and pool entries agree on the year: k = 3 gives 1950 + 21 =
// 1971.
int movie_year(int k) { return 1950 + (k * 7) % 70; }
int show_year(int s) { return 1990 + (s * 3) % 30; }

// A null title leaves out both title and year, and the year argument is then ignored.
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

namespace {

// Opens a folder of the generated tree: its name, then its children.
void open_folder(JsonStream* out, const char* name) {
  out->raw("{");
  out->key("name");
  out->str(name, strlen(name));
  out->raw(",\"children\":[");
}

// The Movies folder: shelves of kShelf files, among them a few notes and
// home videos no title matches.
void generate_movies(JsonStream* out, long long movies) {
  char name[160], title[96], folder[64];
  out->raw("{\"name\":\"\",\"children\":[{\"name\":\"Movies\",\"children\":[");
  for (long long j = 0; j < movies; j++) {
    if (j % kShelf == 0) {
      if (j) out->raw("]},");
      snprintf(folder, sizeof folder, "Shelf %04lld", j / kShelf);
      open_folder(out, folder);
    } else {
      out->ch(',');
    }
    long long size = 700LL * 1024 * 1024 + j * 4096;
    long long mtime = 1500000000000LL + j * 60000;
    int k = static_cast<int>(j % kMovieTitles);
    if (j % 97 == 13) {
      snprintf(name, sizeof name, "notes-%07lld.txt", j);
      name_file(out, name, nullptr, 0, 1200, mtime);
    } else if (j % 61 == 7) {
      snprintf(name, sizeof name, "Home Video %07lld.mp4", j);
      name_file(out, name, nullptr, 0, size, mtime);
    } else {
      snprintf(title, sizeof title, "Synthetic Movie %03d", k);
      snprintf(name, sizeof name, "Synthetic.Movie.%03d.%d.Copy%07lld.mkv", k, movie_year(k), j);
      name_file(out, name, title, movie_year(k), size, mtime);
    }
  }
  if (movies) out->raw("]}");
  out->raw("]}");
}

// The Series folder: the episodes shared among kShows shows, in seasons of
// at least 24.
void generate_series(JsonStream* out, long long episodes) {
  char name[160], title[96], folder[64];
  out->raw(",{\"name\":\"Series\",\"children\":[");
  bool first_show = true;
  for (int s = 0; s < kShows; s++) {
    long long count = episodes / kShows + (s < episodes % kShows ? 1 : 0);
    if (!count) continue;
    long long per_season = std::max(24LL, (count + 98) / 99);
    snprintf(title, sizeof title, "Synthetic Show %02d", s);
    if (!first_show) out->ch(',');
    first_show = false;
    open_folder(out, title);
    for (long long q = 0; q < count; q++) {
      long long season = q / per_season + 1, ep = q % per_season + 1;
      if (q % per_season == 0) {
        if (q) out->raw("]},");
        snprintf(folder, sizeof folder, "Season %02lld", season);
        open_folder(out, folder);
      } else {
        out->ch(',');
      }
      snprintf(name, sizeof name, "Synthetic.Show.%02d.S%02lldE%02lld.mkv", s, season, ep);
      name_file(out, name, title, show_year(s), 350LL * 1024 * 1024 + q * 512, 1600000000000LL + q * 3600000);
    }
    out->raw("]}]}");
  }
  out->raw("]}");
}

// The routes of the simulated matcher for every generated title.
void generate_pool(std::vector<PoolRoute>* pool) {
  char name[160], title[96];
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
  generate_movies(&out, n - episodes);
  if (episodes) generate_series(&out, episodes);
  out.raw("]}");
  if (!out.finish(&doc->json)) {
    *why = "out of memory";
    return false;
  }
  doc->files = n;
  generate_pool(pool);
  return true;
}

}  // namespace kscan
