package org.talveros.kumcat;

/** The counters of the last folder walk. Immutable. */
public final class Stats {
  public final long walked;
  public final long considered;
  public final long matched;
  public final long unmatched;
  public final long added;
  public final long updated;
  public final long unchanged;
  public final long errors;
  public final int depthMax;
  public final long vaultWrites;
  public final long matcherCalls;

  Stats(long[] v) {
    walked = v[0];
    considered = v[1];
    matched = v[2];
    unmatched = v[3];
    added = v[4];
    updated = v[5];
    unchanged = v[6];
    errors = v[7];
    depthMax = (int) v[8];
    vaultWrites = v[9];
    matcherCalls = v[10];
  }

  @Override
  public String toString() {
    return "walked=" + walked + " considered=" + considered + " matched=" + matched + " unmatched=" + unmatched
        + " added=" + added + " updated=" + updated + " unchanged=" + unchanged + " errors=" + errors
        + " depthMax=" + depthMax + " vaultWrites=" + vaultWrites + " matcherCalls=" + matcherCalls;
  }
}
