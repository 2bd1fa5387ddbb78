package org.talveros.kumcat;

/**
 * The library's simulated services (selected with {@link Kumcat#useFake}):
 * scripted answers for a scan with no network. The controls are refused
 * during a scan; the counters are scan-safe.
 */
public final class FakeServices {
  private FakeServices() {}

  /** Clears every route, answer, canned body, fault and counter. */
  public static void reset() {
    Native.fakeReset();
  }

  /** A title-matcher route for a name (httpCode 0 or 200: success with imdbId). */
  public static void setMatcher(String name, String imdbId, int httpCode) {
    Native.fakeSetMatcher(Utf8.encodeOrNull(name), Utf8.encodeOrNull(imdbId), httpCode);
  }

  /** A route whose answer marks the title as a TV show. */
  public static void setTvShow(String name, String imdbId) {
    Native.fakeSetTvShow(Utf8.encodeOrNull(name), Utf8.encodeOrNull(imdbId));
  }

  /** The is-movie answer for an IMDb id. */
  public static void setIsMovie(String imdbId, boolean isMovie) {
    Native.fakeSetIsMovie(Utf8.encodeOrNull(imdbId), isMovie);
  }

  /** Makes every later request fail: "transport", or an HTTP status such as "503". */
  public static void failMatcher(String fault) {
    Native.fakeFailMatcher(Utf8.encodeOrNull(fault));
  }

  /** Body of every corrections download. */
  public static void setCorrections(String json) {
    Native.fakeSetCorrections(Utf8.encodeOrNull(json));
  }

  /** Body of every indexed-keys download. */
  public static void setIndexed(String json) {
    Native.fakeSetIndexed(Utf8.encodeOrNull(json));
  }

  /** Requests the simulated services received. */
  public static int matcherCalls() {
    return Native.fakeMatcherCalls();
  }

  /** Scan-completed messages the simulated services received. */
  public static int queueCalls() {
    return Native.fakeQueueCalls();
  }
}
