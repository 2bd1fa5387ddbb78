// Season and episode numbers from a release-style file name.
//
// A pure function over the bytes of the name: ASCII tests only, no locale, no
// allocation. Every read of s[i + 1] (and further) happens only after s[i] has
// been seen to be a non-NUL byte, so nothing past the terminating zero is read.
#include "ku_scan.h"

#include <limits.h>
#include <string.h>

namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int digit_val(unsigned char c) { return c - '0'; }

// One digit at s, or two when the byte after it is a digit as well.
int read_one_or_two(const unsigned char* s) {
  int v = digit_val(s[0]);
  if (is_digit(s[1])) v = v * 10 + digit_val(s[1]);
  return v;
}

// 1 when the name holds "season" in any mix of ASCII case.
bool has_season_word(const unsigned char* s) {
  static const char kWord[] = "season";
  for (size_t i = 0; s[i]; i++) {
    size_t k = 0;
    while (k < 6) {
      unsigned char c = s[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(kWord[k])) break;
      k++;
    }
    if (k == 6) return true;
  }
  return false;
}

// First 'S'/'s' followed by a digit; -1 when there is none.
int season_marker(const unsigned char* s) {
  for (size_t i = 0; s[i]; i++) {
    if ((s[i] == 'S' || s[i] == 's') && is_digit(s[i + 1])) return read_one_or_two(s + i + 1);
  }
  return -1;
}

// First 'E'/'e' followed by a digit; only when there is none anywhere, the
// first "Ep" followed by a digit. -1 when neither exists.
int episode_marker(const unsigned char* s) {
  for (size_t i = 0; s[i]; i++) {
    if ((s[i] == 'E' || s[i] == 'e') && is_digit(s[i + 1])) return read_one_or_two(s + i + 1);
  }
  for (size_t i = 0; s[i]; i++) {
    if (s[i] == 'E' && s[i + 1] == 'p' && is_digit(s[i + 2])) return read_one_or_two(s + i + 2);
  }
  return -1;
}

// Length of the run of digits that ends just before s[i] (the run starts at
// s[0] at the earliest), counted up to cap.
size_t digits_before(const unsigned char* s, size_t i, size_t cap) {
  size_t n = 0;
  while (n < cap && n < i && is_digit(s[i - 1 - n])) n++;
  return n;
}

// Length of the run of digits that starts at s, counted up to cap.
size_t digits_from(const unsigned char* s, size_t cap) {
  size_t n = 0;
  while (n < cap && is_digit(s[n])) n++;
  return n;
}

// Rule 2: the rightmost x with one or two digits directly before it and one
// or two digits directly after it decides. A run of three or more digits on
// either side (a resolution tag such as 1920x1080) makes the x no candidate.
// Returns 1 success, 0 decided and failed, -1 no such x.
int rule_number_x_number(const unsigned char* s, size_t len, int32_t* se, int32_t* ep) {
  for (size_t i = len; i-- > 0;) {
    if (s[i] != 'x' && s[i] != 'X') continue;
    size_t nb = digits_before(s, i, 3);
    if (nb == 0 || nb == 3) continue;
    size_t na = digits_from(s + i + 1, 3);
    if (na == 0 || na == 3) continue;
    int season = digit_val(s[i - nb]);
    if (nb == 2) season = season * 10 + digit_val(s[i - 1]);
    int episode = digit_val(s[i + 1]);
    if (na == 2) episode = episode * 10 + digit_val(s[i + 2]);
    if (season > 0 && episode > 0) {
      *se = season;
      *ep = episode;
      return 1;
    }
    return 0;
  }
  return -1;
}

// Rule 3: the first space, one to four digits, space. Returns 1, 0 or -1 as
// rule 2 does.
int rule_spaced_number(const unsigned char* s, int32_t* se, int32_t* ep) {
  for (size_t i = 0; s[i]; i++) {
    if (s[i] != ' ') continue;
    size_t nd = 0;
    int value = 0;
    while (is_digit(s[i + 1 + nd])) {
      if (nd < 4) value = value * 10 + digit_val(s[i + 1 + nd]);
      nd++;
    }
    if (nd < 1 || nd > 4 || s[i + 1 + nd] != ' ') {
      i += nd;  // the digits just read cannot start a candidate
      continue;
    }
    if (value <= 0) return 0;
    *ep = value;
    *se = (value >= 892 && value <= 1199) ? 21 : 1;
    return 1;
  }
  return -1;
}

// Rule 5: 'S'/'s', one or two digits, "ep" in either case, then a digit run of
// any length. A run whose value does not fit 32 bits fails that position.
bool rule_season_ep(const unsigned char* s, int32_t* se, int32_t* ep) {
  for (size_t i = 0; s[i]; i++) {
    if ((s[i] != 'S' && s[i] != 's') || !is_digit(s[i + 1])) continue;
    size_t p = i + 1;
    int season = digit_val(s[p++]);
    if (is_digit(s[p])) season = season * 10 + digit_val(s[p++]);
    if (s[p] != 'e' && s[p] != 'E') continue;
    if (s[p + 1] != 'p' && s[p + 1] != 'P') continue;
    if (!is_digit(s[p + 2])) continue;
    p += 2;
    int64_t episode = 0;
    bool fits = true;
    for (; is_digit(s[p]); p++) {
      if (fits) {
        episode = episode * 10 + digit_val(s[p]);
        if (episode > INT32_MAX) fits = false;
      }
    }
    if (!fits) continue;
    if (season > 0 && episode > 0) {
      *se = season;
      *ep = static_cast<int32_t>(episode);
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t ku_parse_season_episode(const char* filename, int32_t* season, int32_t* episode) {
  if (season) *season = -1;
  if (episode) *episode = -1;
  if (!season || !episode || !filename || !filename[0]) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(filename);
  size_t len = strlen(filename);
  int32_t se = -1;
  int32_t ep = -1;

  const bool season_word = has_season_word(s);

  // Rule 1: season marker and episode marker, each searched independently.
  int sm = season_marker(s);
  int em = episode_marker(s);
  if (sm > 0 && em > 0) {
    *season = sm;
    *episode = em;
    return 1;
  }

  // Rule 2: number x number.
  if (rule_number_x_number(s, len, &se, &ep) == 1) goto found;

  if (!season_word) {
    // Rule 3: a spaced number.
    if (rule_spaced_number(s, &se, &ep) == 1) goto found;
    // Rule 4: the episode marker alone.
    if (em > 0) {
      se = 1;
      ep = em;
      goto found;
    }
  }

  // Rule 5: season then "ep".
  if (rule_season_ep(s, &se, &ep)) goto found;
  return 0;

found:
  *season = se;
  *episode = ep;
  return 1;
}
