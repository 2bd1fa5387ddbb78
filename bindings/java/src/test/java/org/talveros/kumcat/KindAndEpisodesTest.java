package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Movie or series in the results and the episode readings: the binding
 * takes them from the library when it has them (a library without them
 * still loads, with every kind UNKNOWN and the readings refused).
 */
class KindAndEpisodesTest {
  @Test
  void resultsCarryMovieOrSeries() {
    assumeTrue(Kumcat.tellsKind(), "the library tells no kind");
    Host h = Host.install(Host.treeOf("Heat.1995.mkv", "Show.S02E05.mkv", "Nothing.mkv"));
    h.services.tvShows.put("Show.S02E05.mkv", true);
    h.services.routes.put("Nothing.mkv", "");
    Kumcat.scan("u", "c");
    List<Result> r = Kumcat.results();
    assertEquals(Kind.MOVIE, r.get(0).kind());
    assertEquals(Kind.SERIES, r.get(1).kind());
    assertEquals(2, r.get(1).season());
    assertEquals(5, r.get(1).episode());
    assertEquals(Kind.UNKNOWN, r.get(2).kind());
    assertEquals(Outcome.UNMATCHED, r.get(2).outcome());
  }

  @Test
  void episodeReadings() {
    assumeTrue(Kumcat.readsEpisodes(), "the library has no episode readings");
    Kumcat.shutdown();
    assertEquals(new Episode(1, 2), Kumcat.parseEpisode("Breaking.Bad.S01E02.720p.mkv", Kumcat.EPISODES_FIXED));
    assertEquals(new Episode(1, 2), Kumcat.parseEpisode("Breaking.Bad.S01E02.720p.mkv", Kumcat.EPISODES_WIDE));
    assertNull(Kumcat.parseEpisode("Heat.1995.1080p.mkv", Kumcat.EPISODES_FIXED));
    assertNull(Kumcat.parseEpisode("", Kumcat.EPISODES_WIDE));
    assertThrows(IllegalArgumentException.class, () -> Kumcat.parseEpisode("a.S01E02.mkv", 7));
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.setEpisodeReading(7));
    assertEquals(Kumcat.ERR_INVALID_ARG, e.getCode());
    Kumcat.setEpisodeReading(Kumcat.EPISODES_WIDE);

    Host h = Host.install(Host.treeOf("Show.S01E03.mkv"));
    h.services.tvShows.put("Show.S01E03.mkv", true);
    List<KumcatException> refused = new ArrayList<KumcatException>();
    h.services.hook = url -> {
      if (refused.isEmpty()) refused.add(assertThrows(KumcatException.class,
          () -> Kumcat.setEpisodeReading(Kumcat.EPISODES_FIXED)));
    };
    Kumcat.scan("u", "c");
    assertEquals("refused while a scan is running", refused.get(0).getMessage());
    assertEquals(3, Kumcat.results().get(0).episode());
  }

  @Test
  void aLibraryWithoutThemStillLoads() {
    assumeFalse(Kumcat.tellsKind() && Kumcat.readsEpisodes(), "the library has both");
    Host.install(Host.treeOf("Heat.1995.mkv"));
    Kumcat.scan("u", "c");
    if (!Kumcat.tellsKind()) assertEquals(Kind.UNKNOWN, Kumcat.results().get(0).kind());
    if (!Kumcat.readsEpisodes()) {
      assertThrows(UnsupportedOperationException.class, () -> Kumcat.setEpisodeReading(Kumcat.EPISODES_WIDE));
      assertThrows(UnsupportedOperationException.class, () -> Kumcat.parseEpisode("a", Kumcat.EPISODES_WIDE));
    }
  }
}
