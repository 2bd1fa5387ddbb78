package org.talveros.kumcat.desktop;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.OptionalLong;
import javax.net.ssl.SSLContext;
import org.talveros.kumcat.Transport;

/**
 * An HTTPS transport over java.net.http.HttpClient, for desktop programs:
 * https only (an http:// URL is refused), certificates verified, no
 * redirects followed, a connect and a whole-request timeout, bodies up to
 * 32 MiB. Safe for concurrent calls.
 */
public final class HttpsTransport implements Transport {
  static final long MAX_BODY = 32L << 20;

  private final HttpClient client;
  private final Duration timeout;
  private final Map<String, String> origins = new LinkedHashMap<String, String>();

  public HttpsTransport(Duration connectTimeout, Duration timeout, SSLContext tls) {
    HttpClient.Builder b = HttpClient.newBuilder().connectTimeout(connectTimeout)
        .followRedirects(HttpClient.Redirect.NEVER);
    if (tls != null) b.sslContext(tls);
    this.client = b.build();
    this.timeout = timeout;
  }

  public HttpsTransport() {
    this(Duration.ofSeconds(10), Duration.ofSeconds(30), null);
  }

  /**
   * Sends requests for the origin from (such as "https://account.example")
   * to the origin to instead (a test server); both https.
   */
  public synchronized HttpsTransport redirectOrigin(String from, String to) {
    origins.put(from, to);
    return this;
  }

  private synchronized URI target(String url) throws IOException {
    if (!url.startsWith("https://")) throw new IOException("refused: not an https URL");
    for (Map.Entry<String, String> o : origins.entrySet()) {
      String from = o.getKey();
      if (url.startsWith(from) && (url.length() == from.length() || "/?".indexOf(url.charAt(from.length())) >= 0)) {
        url = o.getValue() + url.substring(from.length());
        break;
      }
    }
    try {
      return URI.create(url);
    } catch (IllegalArgumentException e) {
      throw new IOException("bad URL: " + e.getMessage());
    }
  }

  @Override
  public Response get(String url) throws IOException {
    return send(HttpRequest.newBuilder(target(url)).timeout(timeout).GET().build());
  }

  @Override
  public Response post(String url, String contentType, byte[] body) throws IOException {
    return send(HttpRequest.newBuilder(target(url)).timeout(timeout).header("Content-Type", contentType)
        .POST(HttpRequest.BodyPublishers.ofByteArray(body)).build());
  }

  private Response send(HttpRequest req) throws IOException {
    HttpResponse<byte[]> r;
    try {
      r = client.send(req, HttpResponse.BodyHandlers.ofByteArray());
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new IOException("request interrupted");
    }
    byte[] body = r.body();
    if (body != null && body.length > MAX_BODY) throw new IOException("response larger than 32 MiB");
    String cc = r.headers().allValues("cache-control").isEmpty() ? null
        : String.join(", ", r.headers().allValues("cache-control"));
    long age = 0;
    try {
      OptionalLong a = r.headers().firstValueAsLong("age");
      if (a.isPresent()) age = a.getAsLong();
    } catch (NumberFormatException e) {
      age = 0;  // not a number of seconds: no Age
    }
    return new Response(r.statusCode(), body == null || body.length == 0 ? null : body, cc, age);
  }
}
