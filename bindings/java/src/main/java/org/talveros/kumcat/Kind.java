package org.talveros.kumcat;

/** What a file is, by what the services said. */
public enum Kind {
  /** No service said (or the library build does not tell, see {@link Kumcat#tellsKind}). */
  UNKNOWN(0), MOVIE(1), SERIES(2);

  private final int code;

  Kind(int code) {
    this.code = code;
  }

  public int code() {
    return code;
  }

  static Kind fromCode(int code) {
    return code == 1 ? MOVIE : code == 2 ? SERIES : UNKNOWN;
  }
}
