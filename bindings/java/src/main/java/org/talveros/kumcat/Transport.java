package org.talveros.kumcat;

import java.io.IOException;
import java.nio.charset.StandardCharsets;

/**
 * The host's HTTP client. The library only sends GET requests: an answer
 * with any status is a {@link Response}; an IOException is a transport
 * failure (no answer), reported to the library with its message. Any other
 * exception ends the call that needed the request (see {@link Kumcat#scan}).
 * Called on the thread of the call that makes the request.
 */
public interface Transport {
  Response get(String url) throws IOException;

  /** A POST of body with its content type. The library itself never posts. */
  default Response post(String url, String contentType, byte[] body) throws IOException {
    throw new IOException("this transport does not post");
  }

  /** One HTTP answer: its status, its body and the headers a cache reads. Immutable. */
  final class Response {
    private final int status;
    private final byte[] body;
    private final String cacheControl;
    private final long age;

    /**
     * body may be null (no body; the array is kept, not copied);
     * cacheControl is the Cache-Control header (null when none) and age the
     * Age header in seconds (0 when none).
     */
    public Response(int status, byte[] body, String cacheControl, long age) {
      this.status = status;
      this.body = body;
      this.cacheControl = cacheControl;
      this.age = age;
    }

    public Response(int status, byte[] body) {
      this(status, body, null, 0);
    }

    public Response(int status, String body) {
      this(status, body == null ? null : body.getBytes(StandardCharsets.UTF_8), null, 0);
    }

    public int status() {
      return status;
    }

    /** The body as sent, or null. */
    public byte[] body() {
      return body;
    }

    /** The body decoded as UTF-8, or "" when there is none. */
    public String bodyText() {
      return body == null ? "" : new String(body, StandardCharsets.UTF_8);
    }

    /** The Cache-Control header value, or null. */
    public String cacheControl() {
      return cacheControl;
    }

    /** The Age header in seconds (0 when none). */
    public long age() {
      return age;
    }
  }
}
