package org.talveros.kumcat;

/** Season and episode read from a file name. Immutable. */
public final class Episode {
  private final int season;
  private final int episode;

  Episode(int season, int episode) {
    this.season = season;
    this.episode = episode;
  }

  public int season() {
    return season;
  }

  public int episode() {
    return episode;
  }

  @Override
  public boolean equals(Object o) {
    return o instanceof Episode && ((Episode) o).season == season && ((Episode) o).episode == episode;
  }

  @Override
  public int hashCode() {
    return season * 31 + episode;
  }

  @Override
  public String toString() {
    return "S" + season + "E" + episode;
  }
}
