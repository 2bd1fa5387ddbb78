package org.talveros.kumcat;

/** One file's result of a scan. Immutable. */
public final class Result {
  private final String key;
  private final String name;
  private final String imdbId;
  private final Outcome outcome;
  private final int season;
  private final int episode;
  private final Kind kind;

  Result(String key, String name, String imdbId, int outcome, int season, int episode, int kind) {
    this.key = key;
    this.name = name;
    this.imdbId = imdbId;
    this.outcome = Outcome.fromCode(outcome);
    this.season = season;
    this.episode = episode;
    this.kind = Kind.fromCode(kind);
  }

  /** The file's item key (give it to {@link Kumcat#setCorrection}). */
  public String key() {
    return key;
  }

  /** The entry's name as the storage listed it (its last path segment). */
  public String name() {
    return name;
  }

  /** The IMDb id found, or "" when none. */
  public String imdbId() {
    return imdbId;
  }

  public Outcome outcome() {
    return outcome;
  }

  /** Season number, or -1 when none. */
  public int season() {
    return season;
  }

  /** Episode number, or -1 when none. */
  public int episode() {
    return episode;
  }

  /** Movie, series, or unknown when no service said. */
  public Kind kind() {
    return kind;
  }

  @Override
  public String toString() {
    return outcome + " " + key + " " + imdbId + (season >= 0 ? " S" + season : "")
        + (episode >= 0 ? " E" + episode : "");
  }
}
