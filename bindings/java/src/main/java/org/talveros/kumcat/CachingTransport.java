package org.talveros.kumcat;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A transport that keeps the answers a scan asks for every file, the title
 * lookup and the is-movie question, in a {@link Vault}, so that a rescan of
 * unchanged files asks the services nothing (the scan-completed message,
 * which carries the queue credential, always goes out). Every other request
 * passes through. Rules:
 * <ul>
 *   <li>kept: a lookup answered 404, or 200 with a JSON object; an is-movie
 *       answer of 200 reading "true" or "false";</li>
 *   <li>never kept: a URL that carries a credential ("password=", "code=",
 *       "apikey=", "api_key="), an answer with Cache-Control no-store or
 *       no-cache, or whose max-age less its Age has run out;</li>
 *   <li>kept for the time to live, or for the answer's max-age less its Age
 *       when that is shorter (a server cannot make the cache keep an answer
 *       longer than the time to live); an expired answer is asked again.</li>
 * </ul>
 * Answers live in the vault under "kumcat.answer:" and the URL, where the
 * library's own keys never begin. Safe for concurrent calls when the vault
 * and the inner transport are.
 */
public final class CachingTransport implements Transport {
  /** Seconds since 1970. */
  public interface Clock {
    long nowSeconds();
  }

  public static final long DEFAULT_TTL_SECONDS = 7L * 24 * 3600;
  static final String KEY_PREFIX = "kumcat.answer:";
  private static final String[] CREDENTIALS = {"password=", "code=", "apikey=", "api_key="};

  private final Transport inner;
  private final Vault store;
  private final String matcherHost;
  private final long ttl;
  private final Clock clock;
  private final AtomicLong hits = new AtomicLong();
  private final AtomicLong misses = new AtomicLong();

  /**
   * matcherHost is the title matcher's base URL as given to
   * {@link Kumcat#setMatcherHost}; ttl in seconds (0 keeps nothing).
   */
  public CachingTransport(Transport inner, Vault store, String matcherHost, long ttl, Clock clock) {
    this.inner = inner;
    this.store = store;
    this.matcherHost = matcherHost;
    this.ttl = ttl;
    this.clock = clock;
  }

  public CachingTransport(Transport inner, Vault store, String matcherHost) {
    this(inner, store, matcherHost, DEFAULT_TTL_SECONDS, new Clock() {
      @Override
      public long nowSeconds() {
        return System.currentTimeMillis() / 1000;
      }
    });
  }

  /** Requests answered from the vault. */
  public long hits() {
    return hits.get();
  }

  /** Cacheable requests that went to the services. */
  public long misses() {
    return misses.get();
  }

  private enum Kind { OTHER, LOOKUP, IS_MOVIE }

  private Kind kind(String url) {
    String lower = url.toLowerCase(Locale.ROOT);
    int q = lower.indexOf('?');
    if (q < 0) return Kind.OTHER;
    for (String c : CREDENTIALS) {
      if (lower.indexOf(c, q) >= 0) return Kind.OTHER;
    }
    if (matcherHost != null && !matcherHost.isEmpty() && url.startsWith(matcherHost + "/api/lookup?")) {
      return Kind.LOOKUP;
    }
    String path = pathOf(url);
    return "/api/AAA/IsMovie".equals(path) ? Kind.IS_MOVIE : Kind.OTHER;
  }

  private static String pathOf(String url) {
    int scheme = url.indexOf("://");
    if (scheme < 0) return null;
    int slash = url.indexOf('/', scheme + 3);
    if (slash < 0) return null;
    int q = url.indexOf('?', slash);
    return q < 0 ? url.substring(slash) : url.substring(slash, q);
  }

  @Override
  public Response get(String url) throws IOException {
    Kind k = ttl > 0 ? kind(url) : Kind.OTHER;
    if (k == Kind.OTHER) return inner.get(url);
    long now = clock.nowSeconds();
    Response kept = fresh(store.get(KEY_PREFIX + url), now);
    if (kept != null) {
      hits.incrementAndGet();
      return kept;
    }
    misses.incrementAndGet();
    Response r = inner.get(url);
    long lifetime = lifetime(r);
    String body = r.body() == null ? "" : strictUtf8(r.body());
    if (lifetime > 0 && body != null && cacheable(k, r.status(), body)) {
      store.set(KEY_PREFIX + url, r.status() + "\n" + now + "\n" + lifetime + "\n" + body);
    }
    return r;
  }

  @Override
  public Response post(String url, String contentType, byte[] body) throws IOException {
    return inner.post(url, contentType, body);
  }

  /** Seconds the answer may be kept, 0 for not at all. */
  private long lifetime(Response r) {
    String cc = r.cacheControl();
    long lifetime = ttl;
    if (cc == null) return lifetime;
    for (String part : cc.split(",")) {
      String d = part.trim().toLowerCase(Locale.ROOT);
      if (d.equals("no-store") || d.equals("no-cache")) return 0;
      if (!d.startsWith("max-age=")) continue;
      String v = d.substring(8).trim();
      if (v.length() >= 2 && v.startsWith("\"") && v.endsWith("\"")) v = v.substring(1, v.length() - 1);
      if (v.isEmpty() || v.length() > 12 || !v.chars().allMatch(Character::isDigit)) continue;
      lifetime = Math.min(lifetime, Long.parseLong(v) - Math.max(r.age(), 0));
    }
    return Math.max(lifetime, 0);
  }

  private static boolean cacheable(Kind k, int status, String body) {
    if (k == Kind.LOOKUP) return status == 404 || (status == 200 && Json.isObject(body));
    return status == 200 && (body.startsWith("true") || body.startsWith("false"));
  }

  private static String strictUtf8(byte[] b) {
    try {
      return StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(b)).toString();
    } catch (CharacterCodingException e) {
      return null;
    }
  }

  /** The kept answer if it is still fresh at now, else null. */
  private static Response fresh(String value, long now) {
    if (value == null) return null;
    int a = value.indexOf('\n');
    int b = a < 0 ? -1 : value.indexOf('\n', a + 1);
    int c = b < 0 ? -1 : value.indexOf('\n', b + 1);
    if (c < 0) return null;
    try {
      int status = Integer.parseInt(value.substring(0, a));
      long storedAt = Long.parseLong(value.substring(a + 1, b));
      long lifetime = Long.parseLong(value.substring(b + 1, c));
      long age = now - storedAt;
      if (age < 0 || age >= lifetime) return null;
      String body = value.substring(c + 1);
      return new Response(status, body.isEmpty() ? null : body.getBytes(StandardCharsets.UTF_8));
    } catch (NumberFormatException e) {
      return null;
    }
  }
}
