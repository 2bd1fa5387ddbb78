package org.talveros.kumcat;

/** What a scan did with one file (the library's outcome codes). */
public enum Outcome {
  ADDED(1), UPDATED(2), UNCHANGED(3), UNMATCHED(4), ERROR(5);

  private final int code;

  Outcome(int code) {
    this.code = code;
  }

  public int code() {
    return code;
  }

  /** The outcome of a library code, or null for a code that is none. */
  public static Outcome fromCode(int code) {
    for (Outcome o : values()) {
      if (o.code == code) return o;
    }
    return null;
  }
}
