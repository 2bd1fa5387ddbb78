// The wide reading of season and episode: the spellings release names use
// beyond the fixed rules of kumcat_se.cpp.
//
// The name (less a known file extension) is cut into words: runs of ASCII
// letters, digits and bytes of multi-byte UTF-8 characters; every other byte
// separates words. A few fixed passes over the words then mark what is never
// a number (a leading [group] tag, CRC and hash words, dates, codec and
// bit-depth numbers, decimals such as the 5.1 of an audio tag, disc and
// volume numbers, release groups of digits) and look for, in this order:
//   1. a season and an episode marker: S01E02, s1e2, S01.E02, S01 EP02,
//      S2009E02, S00E01, S01E00 (the first of a multi-episode name);
//   2. number x number: 2x05, 2014x05, 2x01x02 (the leftmost; 1280x720 is
//      no such);
//   3. a season without an episode marker (S02, Season 2, 2nd Season,
//      第2季), then an episode word or a plain number after it; with neither
//      the name is a season pack and holds no episode;
//   4. an episode word: E05, Ep.02, EP 06, Episode 16, Part 3, Cap.102 (S1E2),
//      #17, 1 of 6, 第5话;
//   5. a plain number (anime absolute numbering, show.203 for S2E3, 02.avi).
// A season 0 is kept where the name gives one; without one the season is 1.
//
// Nothing is allocated: the words live in a fixed array on the stack, and
// every byte read lies before the end of the name (the length is taken once).
#include <string.h>

#include "ku_scan.h"

namespace {

constexpr int kMaxWords = 96;  // words looked at; the rest of a longer name is ignored
constexpr size_t kMaxDigits = 4;  // digits of a season or an episode number

enum Kind : uint8_t { kDigits, kAlpha, kMixed };

struct Word {
  size_t b, e;     // bytes [b, e) of the name
  int32_t num;     // a number word (digits, or digits with a v2 suffix): its value; else -1
  size_t ndig;     // digits of that number
  uint8_t kind;
  bool skip;       // never read as a number, nor as a keyword
  bool version;    // digits followed by v and a digit (05v2)
  bool high;       // holds bytes of multi-byte characters
  uint16_t kinds;  // the word is a keyword of these kinds (kMonths, ...)
  uint16_t prefix_kinds;  // letters then digits (Season2, Part3): the letters' kinds
  int32_t prefix_num;     // and the digits' value
};

struct Name {
  const unsigned char* s;
  size_t end;  // end of the part looked at: the name less its extension
  int n;
  bool group;  // the name begins with a bracketed group tag
  Word w[kMaxWords];
};

inline bool dig(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool word_byte(unsigned char c) { return dig(c) || alpha(c) || c >= 0x80; }
inline unsigned char low(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
inline bool hex(unsigned char c) { return dig(c) || (low(c) >= 'a' && low(c) <= 'f'); }

// The run of digits at p (stopping at e): its length, and in *v the value of
// its first nine digits.
size_t digit_run(const unsigned char* s, size_t p, size_t e, int32_t* v) {
  size_t k = 0;
  int32_t x = 0;
  for (; p + k < e && dig(s[p + k]); k++)
    if (k < 9) x = x * 10 + (s[p + k] - '0');
  *v = x;
  return k;
}

// The bytes [b, e) equal lit (lower case) in any ASCII case.
bool span_is(const unsigned char* s, size_t b, size_t e, const char* lit) {
  size_t k = 0;
  for (; lit[k]; k++)
    if (b + k >= e || low(s[b + k]) != static_cast<unsigned char>(lit[k])) return false;
  return b + k == e;
}

// The bytes at p (before e) begin with lit (exact bytes).
bool has_at(const unsigned char* s, size_t p, size_t e, const char* lit) {
  size_t k = 0;
  for (; lit[k]; k++)
    if (p + k >= e || s[p + k] != static_cast<unsigned char>(lit[k])) return false;
  return true;
}

// ---- Keywords ------------------------------------------------------------

// The kinds of keyword, one bit each; a word holds the kinds it is.
constexpr uint16_t kMonths = 1 << 0;
constexpr uint16_t kSeasonWords = 1 << 1;    // Season 2
constexpr uint16_t kEpisodeWords = 1 << 2;   // Episode 16, Ep.02
constexpr uint16_t kPartWords = 1 << 3;      // Part 3
constexpr uint16_t kCapWords = 1 << 4;       // Cap.102
constexpr uint16_t kOfWords = 1 << 5;        // 1 of 6
constexpr uint16_t kPackWords = 1 << 6;      // a season pack or a batch
constexpr uint16_t kDiscWords = 1 << 7;      // Disc 2, Vol.3: no episode
constexpr uint16_t kBitWords = 1 << 8;       // 10 bit
constexpr uint16_t kCodecLetters = 1 << 9;   // H.264

struct Keyword {
  const char* text;
  size_t len;
  uint16_t kinds;
};

// In the order of their first letters (checked below).
constexpr Keyword kKeywords[] = {
    {"apr", 3, kMonths}, {"april", 5, kMonths}, {"aug", 3, kMonths}, {"august", 6, kMonths},
    {"batch", 5, kPackWords}, {"bit", 3, kBitWords}, {"bits", 4, kBitWords},
    {"cap", 3, kCapWords}, {"cd", 2, kDiscWords}, {"complete", 8, kPackWords},
    {"dec", 3, kMonths}, {"december", 8, kMonths}, {"disc", 4, kDiscWords}, {"disk", 4, kDiscWords},
    {"dvd", 3, kDiscWords},
    {"e", 1, kEpisodeWords}, {"ep", 2, kEpisodeWords}, {"episode", 7, kEpisodeWords}, {"episodio", 8, kEpisodeWords},
    {"feb", 3, kMonths}, {"february", 8, kMonths}, {"folge", 5, kEpisodeWords},
    {"h", 1, kCodecLetters},
    {"jan", 3, kMonths}, {"january", 7, kMonths}, {"jul", 3, kMonths}, {"july", 4, kMonths},
    {"jun", 3, kMonths}, {"june", 4, kMonths},
    {"mar", 3, kMonths}, {"march", 5, kMonths}, {"may", 3, kMonths},
    {"nov", 3, kMonths}, {"november", 8, kMonths},
    {"oct", 3, kMonths}, {"october", 7, kMonths}, {"of", 2, kOfWords},
    {"part", 4, kPartWords}, {"pt", 2, kPartWords},
    {"saison", 6, kSeasonWords}, {"season", 6, kSeasonWords}, {"seasons", 7, kSeasonWords}, {"sep", 3, kMonths},
    {"sept", 4, kMonths}, {"september", 9, kMonths}, {"staffel", 7, kSeasonWords},
    {"temporada", 9, kSeasonWords},
    {"vol", 3, kDiscWords}, {"volume", 6, kDiscWords},
    {"x", 1, kCodecLetters},
};
constexpr size_t kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];

// start[c]: the first keyword whose first letter is 'a' + c or later.
struct KeywordIndex {
  uint8_t start[27];
};

constexpr KeywordIndex index_keywords() {
  KeywordIndex x{};
  size_t k = 0;
  for (int c = 0; c <= 26; c++) {
    while (k < kKeywordCount && kKeywords[k].text[0] - 'a' < c) k++;
    x.start[c] = static_cast<uint8_t>(k);
  }
  return x;
}
constexpr KeywordIndex kKeywordIndex = index_keywords();

constexpr bool keywords_in_order() {
  for (size_t k = 1; k < kKeywordCount; k++)
    if (kKeywords[k].text[0] < kKeywords[k - 1].text[0]) return false;
  return kKeywordIndex.start[26] == kKeywordCount;
}
static_assert(keywords_in_order(), "kKeywords must be in the order of their first letters");

// The kinds of the keyword the bytes [b, e) spell in any ASCII case; 0 for
// none.
uint16_t keyword_kinds(const unsigned char* s, size_t b, size_t e) {
  const size_t n = e - b;
  if (n == 0 || n > 9) return 0;
  const unsigned char c = low(s[b]);
  if (c < 'a' || c > 'z') return 0;
  for (size_t k = kKeywordIndex.start[c - 'a']; k < kKeywordIndex.start[c - 'a' + 1]; k++)
    if (kKeywords[k].len == n && span_is(s, b, e, kKeywords[k].text)) return kKeywords[k].kinds;
  return 0;
}

bool word_in(const Name& nm, int i, uint16_t kinds) { return i >= 0 && i < nm.n && (nm.w[i].kinds & kinds) != 0; }

// Word i is a keyword of these kinds followed directly by one to four digits
// (Season2, Part3, Episode16, Cap102); *v takes the number.
bool keyword_digits(const Name& nm, int i, uint16_t kinds, int32_t* v) {
  if ((nm.w[i].prefix_kinds & kinds) == 0) return false;
  *v = nm.w[i].prefix_num;
  return true;
}

bool is_number(const Name& nm, int i) { return i >= 0 && i < nm.n && nm.w[i].num >= 0 && !nm.w[i].skip; }

// The separating bytes before word i (i == n: after the last word).
size_t gap_b(const Name& nm, int i) { return i == 0 ? 0 : nm.w[i - 1].e; }
size_t gap_e(const Name& nm, int i) { return i == nm.n ? nm.end : nm.w[i].b; }
size_t gap_len(const Name& nm, int i) { return gap_e(nm, i) - gap_b(nm, i); }
bool gap_has(const Name& nm, int i, unsigned char c) {
  for (size_t p = gap_b(nm, i); p < gap_e(nm, i); p++)
    if (nm.s[p] == c) return true;
  return false;
}
// The gap before word i is the one byte c.
bool gap_is(const Name& nm, int i, unsigned char c) { return gap_len(nm, i) == 1 && nm.s[gap_b(nm, i)] == c; }
// Word i follows word i - 1 after at most three separators, none a bracket.
bool near(const Name& nm, int i) {
  if (i <= 0 || i >= nm.n || gap_len(nm, i) > 3) return false;
  return !gap_has(nm, i, '[') && !gap_has(nm, i, ']') && !gap_has(nm, i, '(') && !gap_has(nm, i, ')');
}

// Word i + 1 is a number of at most four digits close after word i.
bool next_number(const Name& nm, int i) {
  return near(nm, i + 1) && is_number(nm, i + 1) && nm.w[i + 1].ndig <= kMaxDigits;
}

// ---- Cutting the name into words ---------------------------------------

const char* const kExtensions[] = {"mkv",  "mp4", "avi", "m4v", "mov", "wmv", "mpg", "mpeg", "ts",  "m2ts",
                                   "mts",  "webm", "flv", "ogv", "ogm", "vob", "rm",  "rmvb", "f4v", "3gp",
                                   "divx", "asf", "iso", "m3u", "srt", "ass", "ssa", "sub",  nullptr};

// Length of the name less a known extension (a dot and one of the above).
size_t stem_len(const unsigned char* s, size_t len) {
  for (size_t k = len; k > 0 && len - k <= 4; k--) {
    if (s[k - 1] != '.') continue;
    for (const char* const* x = kExtensions; *x; x++)
      if (span_is(s, k, len, *x)) return k - 1;
    return len;
  }
  return len;
}

void read_number(const Name& nm, Word& w) {
  int32_t v;
  const size_t k = digit_run(nm.s, w.b, w.e, &v);
  if (k == 0) return;
  const size_t p = w.b + k;
  if (p == w.e) {
    w.num = v;
  } else if (low(nm.s[p]) == 'v' && p + 1 < w.e) {
    int32_t ver;
    if (p + 1 + digit_run(nm.s, p + 1, w.e, &ver) != w.e) return;
    w.num = v;
    w.version = true;
  } else {
    return;
  }
  w.ndig = k;
}

// The keyword kinds of the word, or of its letters when digits follow them.
void read_keyword(const Name& nm, Word& w) {
  if (w.kind == kAlpha) {
    w.kinds = keyword_kinds(nm.s, w.b, w.e);
    return;
  }
  size_t k = w.b;
  while (k < w.e && alpha(nm.s[k])) k++;
  int32_t v;
  const size_t d = digit_run(nm.s, k, w.e, &v);
  if (k == w.b || d == 0 || d > kMaxDigits || k + d != w.e) return;
  w.prefix_kinds = keyword_kinds(nm.s, w.b, k);
  w.prefix_num = v;
}

void cut_words(Name& nm) {
  const unsigned char* s = nm.s;
  size_t p = 0;
  nm.n = 0;
  while (p < nm.end) {
    if (!word_byte(s[p])) {
      p++;
      continue;
    }
    if (nm.n == kMaxWords) {
      nm.end = p;  // what follows the last word kept is not looked at
      break;
    }
    Word& w = nm.w[nm.n++];
    w = Word{p, p, -1, 0, kAlpha, false, false, false, 0, 0, -1};
    bool d = false, a = false;
    for (; p < nm.end && word_byte(s[p]); p++) {
      (dig(s[p]) ? d : a) = true;
      if (s[p] >= 0x80) w.high = true;
    }
    w.e = p;
    w.kind = !a ? kDigits : !d ? kAlpha : kMixed;
    read_number(nm, w);
    read_keyword(nm, w);
  }
}

// ---- What is never a number --------------------------------------------

// A leading "[...]" (no other bracket inside) names the release group.
void mark_group(Name& nm) {
  if (nm.end == 0 || nm.s[0] != '[') return;
  size_t p = 1;
  for (; p < nm.end && nm.s[p] != ']'; p++)
    if (nm.s[p] == '[') return;
  if (p >= nm.end) return;
  nm.group = true;
  for (int i = 0; i < nm.n && nm.w[i].e <= p; i++) nm.w[i].skip = true;
}

// Eight or more hex digits with a digit and a letter: a CRC or a hash.
bool hash_word(const Name& nm, const Word& w) {
  if (w.e - w.b < 8 || w.kind != kMixed) return false;
  for (size_t p = w.b; p < w.e; p++)
    if (!hex(nm.s[p])) return false;
  return true;
}

bool valid_date(int32_t y, int32_t m, int32_t d) {
  return y >= 1900 && y <= 2099 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Three numbers of two digits from word i on, joined by dots or dashes,
// forming a date with a two-digit year: 14.03.19, 19-03-14, 03.14.19.
bool short_date(const Name& nm, int i) {
  const Word* w = nm.w + i;
  for (int k = 0; k < 3; k++)
    if (w[k].ndig != 2 || (k > 0 && !gap_is(nm, i + k, '.') && !gap_is(nm, i + k, '-'))) return false;
  const int32_t a = w[0].num, b = w[1].num, c = w[2].num;
  return valid_date(2000 + c, b, a) || valid_date(2000 + a, b, c) || valid_date(2000 + c, a, b);
}

// Three numbers joined by single separators forming a year-month-day, a
// day-month-year or a month-day-year date, or one with a two-digit year.
void mark_dates(Name& nm) {
  for (int i = 0; i + 2 < nm.n; i++) {
    const Word* w = nm.w + i;
    bool numbers = true, joined = true;
    for (int k = 0; k < 3; k++) {
      numbers = numbers && w[k].kind == kDigits && w[k].ndig <= 4;
      if (k > 0) joined = joined && gap_len(nm, i + k) == 1;
    }
    if (!numbers || !joined) continue;
    const bool ymd = w[0].ndig == 4 && w[1].ndig <= 2 && w[2].ndig <= 2 && valid_date(w[0].num, w[1].num, w[2].num);
    const bool yend = w[2].ndig == 4 && w[0].ndig <= 2 && w[1].ndig <= 2;
    const bool dmy = yend && valid_date(w[2].num, w[1].num, w[0].num);
    const bool mdy = yend && valid_date(w[2].num, w[0].num, w[1].num);
    if (!ymd && !dmy && !mdy && !short_date(nm, i)) continue;
    for (int k = 0; k < 3; k++) nm.w[i + k].skip = true;
    i += 2;
  }
}

// A day or a year next to a month's name: 15 June 2018, Jun 15.
void mark_month_days(Name& nm) {
  for (int i = 0; i < nm.n; i++) {
    if (!word_in(nm, i, kMonths)) continue;
    const int around[] = {i - 1, i + 1, i + 2};
    for (int k : around) {
      if (k < 0 || k >= nm.n || nm.w[k].kind != kDigits || !near(nm, k > i ? k : k + 1)) continue;
      if (k == i + 2 && !(nm.w[i + 1].kind == kDigits && near(nm, i + 1))) continue;
      nm.w[k].skip = true;
    }
  }
}

// Numbers of tags: 264 of H.264, 10 of "10 bit", both digits of 5.1 and the
// 1 of DDP5.1, the 2 of "Disc 2" or "Vol.2", a release group of digits
// joined to a tag; and numbers too long to be a season or an episode.
void mark_tag_numbers(Name& nm) {
  for (int i = 0; i < nm.n; i++) {
    Word& w = nm.w[i];
    if (hash_word(nm, w)) w.skip = true;
    if (w.kind != kDigits) continue;
    if (w.ndig > kMaxDigits) w.skip = true;
    const bool codec = w.ndig == 3 && w.num >= 262 && w.num <= 266;
    if (i > 0 && codec && word_in(nm, i - 1, kCodecLetters) && gap_len(nm, i) == 1) w.skip = true;
    if (i + 1 < nm.n && word_in(nm, i + 1, kBitWords) && gap_len(nm, i + 1) <= 1) w.skip = true;
    if (i > 0 && word_in(nm, i - 1, kDiscWords) && near(nm, i)) w.skip = true;
    // A release group of digits after a tag: x264-420, 720p-2019.
    if (i > 0 && nm.w[i - 1].kind == kMixed && gap_is(nm, i, '-') && low(nm.s[nm.w[i - 1].b]) != 's') w.skip = true;
    if (w.ndig == 1 && i > 0 && gap_is(nm, i, '.') && dig(nm.s[nm.w[i - 1].e - 1])) {
      w.skip = true;
      if (nm.w[i - 1].kind == kDigits && nm.w[i - 1].ndig == 1) nm.w[i - 1].skip = true;
    }
  }
}

// ---- Markers -------------------------------------------------------------

struct Found {
  int32_t season = -1;
  int32_t episode = -1;
};

// At p: 'E' or 'e', optionally 'P' or 'p', then one to four digits (a longer
// run is no marker). *ep takes the number, *after the byte after its digits.
bool episode_mark(const unsigned char* s, size_t p, size_t e, int32_t* ep, size_t* after) {
  if (p >= e || low(s[p]) != 'e') return false;
  p++;
  if (p < e && low(s[p]) == 'p') p++;
  const size_t k = digit_run(s, p, e, ep);
  if (k == 0 || k > kMaxDigits) return false;
  *after = p + k;
  return true;
}

// What may follow a marker's digits within its word: nothing, a version
// (v2) or another episode of a multi-episode name (E02, x02).
bool marker_tail_ok(const unsigned char* s, size_t p, size_t e) {
  if (p == e) return true;
  const unsigned char c = low(s[p]);
  return (c == 'v' || c == 'e' || c == 'x') && p + 1 < e && (dig(s[p + 1]) || low(s[p + 1]) == 'p');
}

// An episode marker beginning word i: E05 or Ep05 within it, or an episode
// word followed closely by a number (Ep. 05, Episode 16).
bool episode_word(const Name& nm, int i, int32_t* ep) {
  if (i < 0 || i >= nm.n || nm.w[i].skip) return false;
  const Word& w = nm.w[i];
  size_t after;
  if (episode_mark(nm.s, w.b, w.e, ep, &after) && marker_tail_ok(nm.s, after, w.e)) return true;
  if (word_in(nm, i, kEpisodeWords) && next_number(nm, i)) {
    *ep = nm.w[i + 1].num;
    return true;
  }
  return keyword_digits(nm, i, kEpisodeWords, ep);
}

// Within word i: S, one to four digits and an episode marker (S01E02,
// S01EP02). Otherwise word i is S and digits alone, and the next word an
// episode marker (S01.E02, S01 EP 02).
bool season_episode_at(const Name& nm, int i, Found* f) {
  const Word& w = nm.w[i];
  if (w.skip) return false;
  for (size_t p = w.b; p < w.e; p++) {
    if (low(nm.s[p]) != 's' || (p > w.b && dig(nm.s[p - 1]))) continue;
    int32_t se, ep;
    const size_t k = digit_run(nm.s, p + 1, w.e, &se);
    if (k == 0 || k > kMaxDigits) continue;
    size_t after;
    if (episode_mark(nm.s, p + 1 + k, w.e, &ep, &after)) {
      *f = Found{se, ep};
      return true;
    }
    if (p == w.b && p + 1 + k == w.e && near(nm, i + 1) && episode_word(nm, i + 1, &ep)) {
      *f = Found{se, ep};
      return true;
    }
  }
  return false;
}

// A word beginning with one or two digits, x and one to three digits
// (S1x02 too), or a year, x and one or two digits (2014x05); other runs of
// three or four digits before the x are a resolution (720x480, 1920x1080).
bool cross_at(const Name& nm, int i, Found* f) {
  const Word& w = nm.w[i];
  if (w.skip) return false;
  size_t p = w.b;
  if (low(nm.s[p]) == 's') p++;
  int32_t se, ep;
  const size_t a = digit_run(nm.s, p, w.e, &se);
  const bool year = a == 4 && se >= 1900 && se <= 2099;
  if (a == 0 || (a > 2 && !year) || p + a >= w.e || low(nm.s[p + a]) != 'x') return false;
  const size_t b = digit_run(nm.s, p + a + 1, w.e, &ep);
  if (b == 0 || b > (year ? 2u : 3u) || !marker_tail_ok(nm.s, p + a + 1 + b, w.e)) return false;
  *f = Found{se, ep};
  return true;
}

const char* const kOrdinals[] = {"st", "nd", "rd", "th", nullptr};

// Digits within word i followed by the UTF-8 bytes of suffix (第 before
// them is optional): 第2季, 第5话, 5화.
bool cjk_number(const Name& nm, int i, const char* const* suffixes, int32_t* v) {
  const Word& w = nm.w[i];
  if (!w.high) return false;
  for (size_t p = w.b; p < w.e; p++) {
    if (!dig(nm.s[p]) || (p > w.b && dig(nm.s[p - 1]))) continue;
    const size_t k = digit_run(nm.s, p, w.e, v);
    if (k > kMaxDigits) continue;
    for (const char* const* x = suffixes; *x; x++)
      if (has_at(nm.s, p + k, w.e, *x)) return true;
  }
  return false;
}

const char* const kCjkSeason[] = {"\xE5\xAD\xA3", nullptr};  // 季
// 话 話 集 화
const char* const kCjkEpisode[] = {"\xE8\xAF\x9D", "\xE8\xA9\xB1", "\xE9\x9B\x86", "\xED\x99\x94", nullptr};

// A season without an episode in word i: S02 alone, Season 2, Season2,
// 2nd Season, 第2季. *next is the first word after it.
bool season_at(const Name& nm, int i, int32_t* se, int* next) {
  const Word& w = nm.w[i];
  if (w.skip) return false;
  int32_t v;
  *next = i + 1;
  const size_t k = w.e - w.b - 1;
  if (low(nm.s[w.b]) == 's' && k > 0 && k <= kMaxDigits && digit_run(nm.s, w.b + 1, w.e, &v) == k) {
    *se = v;
    return true;
  }
  if (word_in(nm, i, kSeasonWords) && next_number(nm, i)) {
    *se = nm.w[i + 1].num;
    *next = i + 2;
    return true;
  }
  if (keyword_digits(nm, i, kSeasonWords, se)) return true;
  if (w.kind == kMixed && near(nm, i + 1) && word_in(nm, i + 1, kSeasonWords)) {
    const size_t d = digit_run(nm.s, w.b, w.e, &v);
    for (const char* const* x = kOrdinals; d > 0 && d <= 2 && *x; x++)
      if (span_is(nm.s, w.b + d, w.e, *x)) {
        *se = v;
        *next = i + 2;
        return true;
      }
  }
  return cjk_number(nm, i, kCjkSeason, se);
}

// ---- Episode words ---------------------------------------------------------

// A number of three or four digits written as season and episode together
// (203 for S2E3, 1011 for S10E11): false when its last two digits are 00.
bool split_combined(int32_t v, size_t ndig, Found* f) {
  if ((ndig != 3 && ndig != 4) || v % 100 == 0 || v < 100) return false;
  *f = Found{v / 100, v % 100};
  return true;
}

// "1 of 6" and "1of6" at word i: *ep takes the 1.
bool of_total(const Name& nm, int i, int32_t* ep) {
  const Word& w = nm.w[i];
  if (is_number(nm, i) && w.ndig <= 2 && near(nm, i + 1) && word_in(nm, i + 1, kOfWords) && near(nm, i + 2) &&
      is_number(nm, i + 2)) {
    *ep = w.num;
    return true;
  }
  if (w.kind != kMixed) return false;
  int32_t total;
  const size_t k = digit_run(nm.s, w.b, w.e, ep);
  return k > 0 && k <= 2 && w.b + k + 2 < w.e && span_is(nm.s, w.b + k, w.b + k + 2, "of") &&
         digit_run(nm.s, w.b + k + 2, w.e, &total) == w.e - w.b - k - 2;
}

// The episode of "#17", "1 of 6" or "第5话" at word i, and with parts of
// "Part 3", "Pt.3" or "Part3".
bool part_like(const Name& nm, int i, bool parts, int32_t* v) {
  const Word& w = nm.w[i];
  if (parts && word_in(nm, i, kPartWords) && next_number(nm, i)) {
    *v = nm.w[i + 1].num;
    return true;
  }
  if (is_number(nm, i) && w.ndig <= kMaxDigits && w.b > 0 && nm.s[w.b - 1] == '#') {
    *v = w.num;
    return true;
  }
  return (parts && keyword_digits(nm, i, kPartWords, v)) || of_total(nm, i, v) || cjk_number(nm, i, kCjkEpisode, v);
}

// Those, and "Cap.102" or "Cap102" (season and episode together) at word i.
bool other_episode_word(const Name& nm, int i, bool parts, Found* f) {
  if (nm.w[i].skip) return false;
  int32_t v;
  if (part_like(nm, i, parts, &v)) {
    *f = Found{1, v};
    return true;
  }
  size_t ndig = 0;
  if (word_in(nm, i, kCapWords) && next_number(nm, i)) {
    v = nm.w[i + 1].num;
    ndig = nm.w[i + 1].ndig;
  } else if (keyword_digits(nm, i, kCapWords, &v)) {
    ndig = nm.w[i].e - nm.w[i].b - 3;
  } else {
    return false;
  }
  if (!split_combined(v, ndig, f)) *f = Found{1, v};
  return true;
}

// The first episode word of the name, from word `from` on (parts: a part
// counts as one).
bool find_episode_word(const Name& nm, int from, bool parts, Found* f) {
  for (int i = from; i < nm.n; i++) {
    int32_t ep;
    if (episode_word(nm, i, &ep)) {
      *f = Found{1, ep};
      return true;
    }
    if (other_episode_word(nm, i, parts, f)) return true;
  }
  return false;
}

// ---- Plain numbers -------------------------------------------------------

// The gap before word i joins two numbers of a range or a multi-episode
// name: "-" or "~" alone (01-12; " - " is a separator), or "&" or "+" with
// spaces or none (01 & 02, 01+02).
bool range_gap(const Name& nm, int i) {
  if (gap_is(nm, i, '-') || gap_is(nm, i, '~')) return true;
  int joins = 0;
  for (size_t p = gap_b(nm, i); p < gap_e(nm, i); p++) {
    if (nm.s[p] == '&' || nm.s[p] == '+')
      joins++;
    else if (nm.s[p] != ' ')
      return false;
  }
  return joins == 1;
}

bool is_year(const Word& w) { return w.ndig == 4 && w.num >= 1900 && w.num <= 2099 && !w.version && !w.skip; }

// Word i can be a plain episode number: a number of one to four digits above
// 0, not a year, not the end of a range such as 01-12 or S01-05.
bool plain_candidate(const Name& nm, int i) {
  if (!is_number(nm, i)) return false;
  const Word& w = nm.w[i];
  if (w.ndig > kMaxDigits || w.num <= 0) return false;
  if (is_year(w)) return false;
  if (i > 0 && range_gap(nm, i)) {
    // The end of a range: 01-12, or seasons S01-05.
    int32_t se;
    int next;
    if (is_number(nm, i - 1) || season_at(nm, i - 1, &se, &next)) return false;
  }
  // The number of a part is never an episode of its own.
  if (i > 0 && word_in(nm, i - 1, kPartWords) && near(nm, i)) return false;
  // A number just before a year and after no dash is part of a title
  // (Movie 2 (2010), Title.2.2019).
  if (i + 1 < nm.n && !gap_has(nm, i, '-') && gap_len(nm, i + 1) <= 2 && is_year(nm.w[i + 1])) return false;
  return true;
}

bool bracketed(const Name& nm, const Word& w) {
  if (w.b == 0 || w.e >= nm.end) return false;
  const unsigned char a = nm.s[w.b - 1], z = nm.s[w.e];
  return (a == '[' && z == ']') || (a == '(' && z == ')');
}

// The plain number of the name, from word `from` on, in this order: a number
// beginning the name and followed by a dash (02 - Title), the first after a
// dash (Show - 05, Show_-_003), the first in brackets ([05], (01)), the first
// followed by a dash, else (unless marked_only) the last. A three- or
// four-digit number holds the season too (show.203 is S2E3, Show 1011 is
// S10E11), except in anime-style names, which count episodes from the first:
// with a group tag or a version suffix, or a number set off as above with a
// bracket before it or of four digits (Show - 1001).
bool plain_number(const Name& nm, int from, bool marked_only, Found* f) {
  for (int i = 0; i < nm.n; i++)
    if (word_in(nm, i, kPackWords)) return false;
  int pick[4] = {-1, -1, -1, -1};  // after a dash, bracketed, before a dash, last
  int start = -1;
  for (int i = from; i < nm.n; i++) {
    if (!plain_candidate(nm, i)) continue;
    const bool range = is_number(nm, i + 1) && range_gap(nm, i + 1);
    const bool dash_after = gap_has(nm, i + 1, '-') && !range;
    if (i == 0 && nm.w[i].b == 0 && dash_after) start = i;
    if (pick[0] < 0 && i > 0 && gap_has(nm, i, '-')) pick[0] = i;
    if (pick[1] < 0 && bracketed(nm, nm.w[i])) pick[1] = i;
    if (pick[2] < 0 && dash_after) pick[2] = i;
    pick[3] = i;
  }
  int chosen = start;
  for (int k = 0; k < 3 && chosen < 0; k++) chosen = pick[k];
  const bool marked = chosen >= 0;
  if (!marked && !marked_only) chosen = pick[3];
  if (chosen < 0) return false;
  const Word& w = nm.w[chosen];
  const bool brackets = memchr(nm.s, '[', w.b) != nullptr;
  const bool absolute = nm.group || w.version || (marked && (brackets || w.ndig != 3));
  if (absolute || !split_combined(w.num, w.ndig, f)) *f = Found{1, w.num};
  return true;
}

// ---- The reading -----------------------------------------------------------

bool read_marked(const Name& nm, Found* f) {
  for (int i = 0; i < nm.n; i++)
    if (season_episode_at(nm, i, f)) return true;
  for (int i = 0; i < nm.n; i++)
    if (cross_at(nm, i, f)) return true;
  return false;
}

bool read_wide(Name& nm, Found* f) {
  cut_words(nm);
  mark_group(nm);
  mark_dates(nm);
  mark_month_days(nm);
  mark_tag_numbers(nm);
  if (read_marked(nm, f)) return true;
  for (int i = 0; i < nm.n; i++) {
    int32_t se;
    int next;
    if (!season_at(nm, i, &se, &next)) continue;
    // A season pack unless an episode word, a number after the season or a
    // number set off by a dash or brackets gives an episode. After a season
    // a part (Show.S03.Part.1) is a part of the pack, not an episode.
    if (find_episode_word(nm, 0, false, f) || plain_number(nm, next, false, f) || plain_number(nm, 0, true, f)) {
      f->season = se;
      return true;
    }
    return false;
  }
  return find_episode_word(nm, 0, true, f) || plain_number(nm, 0, false, f);
}

}  // namespace

int32_t ku_parse_season_episode_wide(const char* filename, int32_t* season, int32_t* episode) {
  if (season) *season = -1;
  if (episode) *episode = -1;
  if (!season || !episode || !filename || !filename[0]) return 0;
  Name nm;
  nm.s = reinterpret_cast<const unsigned char*>(filename);
  nm.end = stem_len(nm.s, strlen(filename));
  nm.n = 0;
  nm.group = false;
  Found f;
  if (!read_wide(nm, &f) || f.season < 0 || f.episode < 0) return 0;
  *season = f.season;
  *episode = f.episode;
  return 1;
}

int32_t ku_parse_episode_with(int32_t mode, const char* filename, int32_t* season, int32_t* episode) {
  return mode == KUMCAT_EPISODES_WIDE ? ku_parse_season_episode_wide(filename, season, episode)
                                      : ku_parse_season_episode(filename, season, episode);
}

// Touches no state and takes no lock: safe from any thread, during a scan too.
KU_EXPORT int32_t kumcat_parse_episode(const char* name, int32_t mode, int32_t* season, int32_t* episode) {
  if (season) *season = -1;
  if (episode) *episode = -1;
  if (!season || !episode || (mode != KUMCAT_EPISODES_FIXED && mode != KUMCAT_EPISODES_WIDE))
    return KUMCAT_ERR_INVALID_ARG;
  return ku_parse_episode_with(mode, name, season, episode);
}
