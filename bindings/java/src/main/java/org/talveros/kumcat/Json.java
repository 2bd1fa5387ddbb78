package org.talveros.kumcat;

/** A strict JSON check (RFC 8259), enough to tell whether a body is one JSON object. */
final class Json {
  private final String s;
  private int at;

  private Json(String s) {
    this.s = s;
  }

  /** Whether text is exactly one JSON object, with optional white space around it. */
  static boolean isObject(String text) {
    Json j = new Json(text);
    j.space();
    if (j.at >= text.length() || text.charAt(j.at) != '{') return false;
    if (!j.value(0)) return false;
    j.space();
    return j.at == text.length();
  }

  private void space() {
    while (at < s.length() && " \t\r\n".indexOf(s.charAt(at)) >= 0) at++;
  }

  private boolean eat(char c) {
    space();
    if (at < s.length() && s.charAt(at) == c) {
      at++;
      return true;
    }
    return false;
  }

  private boolean value(int depth) {
    if (depth > 512) return false;
    space();
    if (at >= s.length()) return false;
    char c = s.charAt(at);
    if (c == '{') return members(depth);
    if (c == '[') return elements(depth);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return word("true") || word("false") || word("null");
  }

  private boolean members(int depth) {
    at++;
    if (eat('}')) return true;
    do {
      space();
      if (!string() || !eat(':') || !value(depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }

  private boolean elements(int depth) {
    at++;
    if (eat(']')) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  private boolean string() {
    if (at >= s.length() || s.charAt(at) != '"') return false;
    for (at++; at < s.length(); at++) {
      char c = s.charAt(at);
      if (c == '"') {
        at++;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++at >= s.length()) return false;
      c = s.charAt(at);
      if (c == 'u') {
        if (at + 4 >= s.length()) return false;
        for (int i = 1; i <= 4; i++) {
          if (Character.digit(s.charAt(at + i), 16) < 0) return false;
        }
        at += 4;
      } else if ("\"\\/bfnrt".indexOf(c) < 0) {
        return false;
      }
    }
    return false;
  }

  private boolean number() {
    int start = at;
    if (s.charAt(at) == '-') at++;
    if (at < s.length() && s.charAt(at) == '0') {
      at++;
    } else if (!digits()) {
      return false;
    }
    if (at < s.length() && s.charAt(at) == '.') {
      at++;
      if (!digits()) return false;
    }
    if (at < s.length() && (s.charAt(at) == 'e' || s.charAt(at) == 'E')) {
      at++;
      if (at < s.length() && (s.charAt(at) == '+' || s.charAt(at) == '-')) at++;
      if (!digits()) return false;
    }
    return at > start;
  }

  private boolean digits() {
    int start = at;
    while (at < s.length() && s.charAt(at) >= '0' && s.charAt(at) <= '9') at++;
    return at > start;
  }

  private boolean word(String w) {
    if (!s.startsWith(w, at)) return false;
    at += w.length();
    return true;
  }
}
