package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The caching transport: what it keeps, for how long, and a rescan that asks nothing. */
class CachingTransportTest {
  static final String LOOKUP = Host.MATCHER + "/api/lookup?id=Heat&read=true&version=v2";
  static final String IS_MOVIE = "https://account.example/api/AAA/IsMovie?imdbId=tt1";

  final AtomicLong now = new AtomicLong(1_700_000_000L);

  private static long lookups(Host h) {
    return h.services.urls.stream().filter(u -> u.contains("/api/lookup") || u.contains("/IsMovie")).count();
  }

  @Test
  void aRescanOfUnchangedFilesAsksNothingAndExpiredAnswersAreAskedAgain() {
    Host h = Host.install(Host.tree(300, 50));
    CachingTransport cache = new CachingTransport(h.services, h.vault, Host.MATCHER, 3600, now::get);
    Kumcat.setTransport(cache);
    Kumcat.scan("u", "c");
    // 300 lookups; the three ids the services give are asked once each.
    assertEquals(303, lookups(h));
    assertEquals(300, Kumcat.stats().added);

    h.services.urls.clear();
    now.addAndGet(3599);
    Kumcat.scan("u", "c");
    assertEquals(0, lookups(h), "the rescan asked the services");
    assertEquals(300, Kumcat.stats().unchanged);
    assertEquals(297 + 600, cache.hits());
    // Only the scan-completed message went out, and it was never kept.
    assertEquals(1, h.services.urls.size());
    assertTrue(h.services.urls.get(0).contains("SendMessageQueue"));
    for (String key : h.vault.snapshot().keySet()) assertFalse(key.toLowerCase().contains("password="), key);

    h.services.urls.clear();
    now.addAndGet(1);
    Kumcat.scan("u", "c");
    assertEquals(303, lookups(h), "expired answers are asked again");
  }

  /** One answer through the cache, then the same request again: was the second served from the vault? */
  @ParameterizedTest(name = "{0} {1} {2} [{3}] age {4}: kept {5}")
  @CsvSource(delimiter = '|', value = {
      "lookup   | 200 | {\"imDbId\":\"tt1\"}  |                    | 0  | true",
      "lookup   | 404 |                      |                    | 0  | true",
      "lookup   | 500 | {}                   |                    | 0  | false",
      "lookup   | 200 | []                   |                    | 0  | false",
      "lookup   | 200 | {\"a\":1,}           |                    | 0  | false",
      "lookup   | 200 | {\"a\":1}            | no-store           | 0  | false",
      "lookup   | 200 | {\"a\":1}            | private, no-cache  | 0  | false",
      "lookup   | 200 | {\"a\":1}            | max-age=0          | 0  | false",
      "lookup   | 200 | {\"a\":1}            | max-age=60         | 60 | false",
      "lookup   | 200 | {\"a\":1}            | max-age=60         | 10 | true",
      "ismovie  | 200 | true                 |                    | 0  | true",
      "ismovie  | 200 | false                |                    | 0  | true",
      "ismovie  | 200 | maybe                |                    | 0  | false",
      "ismovie  | 404 |                      |                    | 0  | false",
      "password | 200 | {\"a\":1}            |                    | 0  | false",
      "apikey   | 200 | {\"a\":1}            |                    | 0  | false",
      "other    | 200 | {\"a\":1}            |                    | 0  | false",
  })
  void whatIsKept(String kind, int status, String body, String cacheControl, long age, boolean kept)
      throws Exception {
    String url = kind.equals("lookup") ? LOOKUP
        : kind.equals("ismovie") ? IS_MOVIE
        : kind.equals("password") ? "https://account.example/api/AAA/IsMovie?imdbId=tt1&password=x"
        : kind.equals("apikey") ? LOOKUP + "&apikey=k"
        : "https://mediaindex.example/api/MediaIndex/Corrections";
    AtomicLong calls = new AtomicLong();
    byte[] b = body == null ? null : body.getBytes("UTF-8");
    Transport inner = u -> {
      calls.incrementAndGet();
      return new Transport.Response(status, b, cacheControl, age);
    };
    MemoryVault store = new MemoryVault();
    CachingTransport cache = new CachingTransport(inner, store, Host.MATCHER, 3600, now::get);
    Transport.Response first = cache.get(url);
    Transport.Response second = cache.get(url);
    assertEquals(kept ? 1 : 2, calls.get());
    assertEquals(first.status(), second.status());
    assertEquals(first.bodyText(), second.bodyText());
    assertEquals(kept ? 1 : 0, store.size());
  }

  @Test
  void maxAgeShorterThanTheTimeToLiveWinsAndALongerOneIsBounded() throws Exception {
    MemoryVault store = new MemoryVault();
    AtomicLong calls = new AtomicLong();
    String[] cc = {"max-age=60"};
    Transport inner = u -> {
      calls.incrementAndGet();
      return new Transport.Response(200, "true".getBytes("UTF-8"), cc[0], 10);
    };
    CachingTransport cache = new CachingTransport(inner, store, Host.MATCHER, 3600, now::get);
    cache.get(IS_MOVIE);
    now.addAndGet(49);
    cache.get(IS_MOVIE);
    assertEquals(1, calls.get());
    now.addAndGet(1);
    cache.get(IS_MOVIE);
    assertEquals(2, calls.get());

    cc[0] = "max-age=999999";
    now.addAndGet(100);
    cache.get(IS_MOVIE);  // stored now, for the time to live at most
    now.addAndGet(3599);
    cache.get(IS_MOVIE);
    assertEquals(3, calls.get());
    now.addAndGet(1);
    cache.get(IS_MOVIE);
    assertEquals(4, calls.get());
  }
}
