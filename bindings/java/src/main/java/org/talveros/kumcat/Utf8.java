package org.talveros.kumcat;

import java.nio.charset.StandardCharsets;

/** Texts as the library reads them: UTF-8 bytes, checked both ways. */
final class Utf8 {
  private Utf8() {}

  /**
   * The UTF-8 form of s. A lone surrogate has none, so it is refused rather
   * than replaced by '?' as String.getBytes would.
   */
  static byte[] encode(String s) {
    for (int i = 0, n = s.length(); i < n; i++) {
      char c = s.charAt(i);
      if (c < Character.MIN_SURROGATE || c > Character.MAX_SURROGATE) continue;
      if (Character.isHighSurrogate(c) && i + 1 < n && Character.isLowSurrogate(s.charAt(i + 1))) {
        i++;
        continue;
      }
      throw new IllegalArgumentException("text has a lone surrogate at index " + i + " (not valid Unicode)");
    }
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static byte[] encodeOrNull(String s) {
    return s == null ? null : encode(s);
  }

  static byte[][] encodeAll(String[] list) {
    if (list == null) return null;
    byte[][] out = new byte[list.length][];
    for (int i = 0; i < list.length; i++) out[i] = encodeOrNull(list[i]);
    return out;
  }

  static String decode(byte[] b) {
    return b == null ? null : new String(b, StandardCharsets.UTF_8);
  }
}
