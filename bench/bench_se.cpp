// Season/episode parser throughput, in both readings, over generated
// release-style names and over the table of names of the reading tests; the
// cost of one title-matcher round trip through the simulated services; and
// the media-index key lookups of an add-new-only scan of a large library.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../tests/episode_names.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

// Small deterministic generator so every run parses the same corpus.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string num(uint32_t v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

const char* const kShows[] = {"The.Long.Road", "Night Shift", "Orbit", "House of Glass", "kitchen.wars",
                              "Der Fluss",     "Ümlaut Show", "Se7en", "Galaxy Quest",   "ONE PIECE"};
const char* const kTags[] = {".1080p.WEB-DL.x264", ".720p.HDTV", " [1080p]", ".2160p.HEVC", "", " (2019)",
                             ".PROPER.REPACK"};
const char* const kExts[] = {".mkv", ".mp4", ".avi", ".m4v"};

// One name for each rule of the parser, plus names that no rule accepts.
std::string make_name(Rng& r) {
  std::string show = kShows[r.below(10)];
  std::string tag = kTags[r.below(7)];
  std::string ext = kExts[r.below(4)];
  uint32_t se = 1 + r.below(30), ep = 1 + r.below(99);
  switch (r.below(8)) {
    case 0:  // rule 1: SxxEyy in its spellings
      return show + (r.below(2) ? ".S" : ".s") + num(se, 2) + (r.below(2) ? "E" : ".E") + num(ep, 2) + tag + ext;
    case 1:  // rule 1 with the "Ep" marker or a double episode
      return show + ".S" + num(se, 2) + (r.below(2) ? "Ep" + num(ep, 2) : "E" + num(ep, 2) + "-E" + num(ep + 1, 2)) +
             ext;
    case 2:  // rule 2: NxNN, sometimes behind a resolution tag
      return show + " " + std::to_string(se) + "x" + num(ep, 2) + (r.below(2) ? " x264" : "") + ext;
    case 3:  // rule 3: spaced absolute episode numbers
      return show + " - " + std::to_string(1 + r.below(1500)) + " [720p]" + ext;
    case 4:  // rule 4: episode marker alone
      return show + " E" + num(ep, 2) + tag + ext;
    case 5:  // rule 5: s01ep05 with long episode runs
      return show + ".s" + num(se, 2) + (r.below(2) ? "ep" : "EP") + std::to_string(ep * (1 + r.below(40))) + ext;
    case 6:  // word check blocks rules 3 and 4
      return show + " Season " + std::to_string(se) + " - " + num(ep, 2) + " " + ext;
    default:  // no rule: movies
      return "Movie.Title." + std::to_string(1950 + r.below(75)) + tag + ext;
  }
}

void BM_ParseSeasonEpisode(benchmark::State& state) {
  Rng rng;
  std::vector<std::string> corpus;
  for (int i = 0; i < 20000; i++) corpus.push_back(make_name(rng));
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& name : corpus) {
      int32_t s, e;
      found += ku_parse_season_episode(name.c_str(), &s, &e);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
  state.counters["matched_share"] =
      static_cast<double>(found) / static_cast<double>(state.iterations() * corpus.size());
}
BENCHMARK(BM_ParseSeasonEpisode);

// Release names as the wide reading meets them: markers, NxN, words, anime
// absolute numbers, combined numbers, dates, season packs and tags.
std::string make_release_name(Rng& r) {
  static const char* const kGroups[] = {"[Kiwi] ", "[Lantern-Subs] ", "", "", ""};
  static const char* const kAnimeTags[] = {" [1080p]", " [720p][ABCD1234]", " (BD 1080p HEVC 10bit AAC)", ""};
  std::string show = kShows[r.below(10)];
  std::string tag = kTags[r.below(7)];
  std::string ext = kExts[r.below(4)];
  uint32_t se = 1 + r.below(12), ep = 1 + r.below(24);
  switch (r.below(10)) {
    case 0:
      return show + ".S" + num(se, 2) + "E" + num(ep, 2) + tag + ".DDP5.1.H.264-GRP" + ext;
    case 1:
      return show + " " + std::to_string(se) + "x" + num(ep, 2) + "x" + num(ep + 1, 2) + ext;
    case 2:
      return kGroups[r.below(5)] + show + " - " + num(1 + r.below(1100), 2) + kAnimeTags[r.below(4)] + ext;
    case 3:
      return show + "." + std::to_string(se) + num(ep, 2) + ".HDTV.XviD-LOL" + ext;
    case 4:
      return show + " Season " + std::to_string(se) + " Episode " + std::to_string(ep) + tag + ext;
    case 5:
      return show + "_Ep_" + num(ep, 2) + tag + ext;
    case 6:
      return "Late.Talk." + std::to_string(2000 + r.below(25)) + "." + num(1 + r.below(12), 2) + "." +
             num(1 + r.below(28), 2) + ".Guest" + tag + ext;
    case 7:
      return show + ".S" + num(se, 2) + ".COMPLETE.1080p.WEB-DL.x264" + ext;
    case 8:
      return show + " (" + std::to_string(ep) + " of 24)" + tag + ext;
    default:
      return "Movie.Title." + std::to_string(1950 + r.below(75)) + tag + ext;
  }
}

// One reading (state.range(0): KUMCAT_EPISODES_FIXED or _WIDE) over a set of
// names (state.range(1): 0 generated rule names, 1 generated release names,
// 2 the names of the reading tests' table); items are names.
void BM_EpisodeReading(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  std::vector<std::string> corpus;
  Rng rng;
  if (state.range(1) == 2) {
    for (const episode_names::Row& row : episode_names::kRows) corpus.push_back(row.name);
  } else {
    for (int i = 0; i < 20000; i++) corpus.push_back(state.range(1) == 0 ? make_name(rng) : make_release_name(rng));
  }
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& name : corpus) {
      int32_t s, e;
      found += ku_parse_episode_with(mode, name.c_str(), &s, &e);
      benchmark::DoNotOptimize(s);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
  state.counters["time_per_name"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus.size()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["found_share"] =
      static_cast<double>(found) / static_cast<double>(state.iterations() * corpus.size());
  state.SetLabel(std::string(mode == KUMCAT_EPISODES_WIDE ? "wide" : "fixed") + ", " +
                 (state.range(1) == 0 ? "rule names" : state.range(1) == 1 ? "release names" : "table names"));
}
BENCHMARK(BM_EpisodeReading)->ArgsProduct({{KUMCAT_EPISODES_FIXED, KUMCAT_EPISODES_WIDE}, {0, 1, 2}});

void use_simulated_services() {
  kumcat_shutdown();
  kumcat_use_fake();
  kumcat_set_matcher_host("https://matcher.example");
  ku_fake_set_matcher("Night Shift", "tt1234567", 0);
}

// One ku_match_file: URL building, the gate, the simulated answer, parsing.
void BM_MatcherRoundTrip(benchmark::State& state) {
  use_simulated_services();
  for (auto _ : state) {
    char* id = nullptr;
    int32_t tv = -1;
    int32_t rc = ku_match_file("Night Shift", &tv, &id);
    if (rc != KUMCAT_OK) state.SkipWithError("lookup failed");
    free(id);
  }
  state.SetItemsProcessed(state.iterations());
  kumcat_shutdown();
}
BENCHMARK(BM_MatcherRoundTrip);

// A lookup followed by the is-movie question, as file processing makes them.
void BM_MatcherAndIsMovie(benchmark::State& state) {
  use_simulated_services();
  for (auto _ : state) {
    char* id = nullptr;
    int32_t tv = -1, movie = 1;
    if (ku_match_file("Night Shift", &tv, &id) != KUMCAT_OK || ku_is_movie(id, &movie) != KUMCAT_OK)
      state.SkipWithError("round trip failed");
    free(id);
  }
  state.SetItemsProcessed(state.iterations());
  kumcat_shutdown();
}
BENCHMARK(BM_MatcherAndIsMovie);

// Host transport that serves one large indexed-keys body.
struct BodyTransport {
  std::string body;
  talveros_io io;
  static int32_t get(void* ctx, const char*, char** out_body, long* code, char**) {
    auto* self = static_cast<BodyTransport*>(ctx);
    *code = 200;
    *out_body = static_cast<char*>(malloc(self->body.size() + 1));
    memcpy(*out_body, self->body.c_str(), self->body.size() + 1);
    return 0;
  }
  static void release(void*, void* p) { free(p); }
};

// Add-new-only over a library of N indexed files: one download, then one
// ku_indexed_has per file (half of them listed).
void BM_IndexedKeysLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BodyTransport t;
  t.body = "[";
  for (int i = 0; i < n; i++) t.body += (i ? ",\"" : "\"") + std::string("Movies/Title ") + std::to_string(i) + ".mkv_" + std::to_string(1000000 + i) + "\"";
  t.body += "]";
  t.io = talveros_io{&t, &BodyTransport::get, nullptr, &BodyTransport::release};
  kumcat_shutdown();
  kumcat_set_io(&t.io);
  std::vector<std::string> probes;
  for (int i = 0; i < n; i++) probes.push_back("Movies/Title " + std::to_string(i * 2) + ".mkv_" + std::to_string(1000000 + i * 2));
  for (auto _ : state) {
    if (ku_find_indexed("user", "cfg") != KUMCAT_OK) state.SkipWithError("load failed");
    int64_t hits = 0;
    for (const std::string& k : probes) hits += ku_indexed_has(k.c_str());
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * n);
  ku_matcher_state_reset();
  kumcat_shutdown();
}
BENCHMARK(BM_IndexedKeysLookup)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
