package org.talveros.kumcat;

import java.io.IOException;
import java.util.List;

/**
 * What the native side calls: each bridge turns the library's UTF-8 bytes
 * into Strings for a host part and its answer back into bytes. Exceptions of
 * the host part pass through unchanged; the native side hands them on.
 */
final class Bridges {
  private Bridges() {}

  static final class VaultBridge {
    final Vault vault;

    VaultBridge(Vault vault) {
      this.vault = vault;
    }

    byte[] get(byte[] key) {
      String v = vault.get(Utf8.decode(key));
      return v == null || v.isEmpty() ? null : Utf8.encode(v);
    }

    boolean set(byte[] key, byte[] value) {
      return vault.set(Utf8.decode(key), Utf8.decode(value));
    }

    byte[][] search(byte[] prefix) {
      List<String> keys = vault.keysWithPrefix(Utf8.decode(prefix));
      if (keys == null) return new byte[0][];
      byte[][] out = new byte[keys.size()][];
      int i = 0;
      for (String k : keys) out[i++] = Utf8.encode(k);
      return out;
    }
  }

  /** What the native side reads of one request: status and body, or the failure text. */
  static final class Reply {
    final int status;
    final byte[] body;
    final byte[] error;

    Reply(int status, byte[] body, byte[] error) {
      this.status = status;
      this.body = body;
      this.error = error;
    }
  }

  static final class TransportBridge {
    final Transport transport;

    TransportBridge(Transport transport) {
      this.transport = transport;
    }

    Reply get(byte[] url) {
      Transport.Response r;
      try {
        r = transport.get(Utf8.decode(url));
      } catch (IOException e) {
        String why = e.getMessage() == null ? e.getClass().getName() : e.getMessage();
        return new Reply(0, null, Utf8.encode(why));
      }
      if (r == null) return new Reply(0, null, Utf8.encode("transport gave no response"));
      return new Reply(r.status(), r.body(), null);
    }
  }

  static final class LoggerBridge {
    final Logger logger;

    LoggerBridge(Logger logger) {
      this.logger = logger;
    }

    void log(byte[] line) {
      logger.log(Utf8.decode(line));
    }
  }
}
