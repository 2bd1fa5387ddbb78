package org.talveros.kumcat;

/**
 * A failure reported by the library: {@link #getCode()} is its KUMCAT_ result
 * code (negative), the message is the library's own text for it. When a host
 * part (vault, transport, storage, logger) threw during the call, that
 * exception is the cause.
 */
public class KumcatException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final int code;
  private final long httpStatus;

  public KumcatException(int code, String message, long httpStatus, Throwable cause) {
    super(message, cause);
    this.code = code;
    this.httpStatus = httpStatus;
  }

  /** The library's result code, one of the {@code Kumcat.ERR_} constants. */
  public int getCode() {
    return code;
  }

  /** The HTTP status the transport reported for the last request when the call failed (0 for none). */
  public long getHttpStatus() {
    return httpStatus;
  }
}
