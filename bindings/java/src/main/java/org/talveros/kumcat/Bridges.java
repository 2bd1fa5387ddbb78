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

  /** One listed page as the native side reads it: arrays, not objects. */
  static final class Listing {
    static final int OK = 0;
    static final int UNREADABLE = 1;
    static final int TOO_MANY = 2;

    int status;
    byte[][] names;
    /** Four numbers an entry: field bits with the folder flag at bit 31, size, mtime, year. */
    long[] numbers;
    byte[][] titles;
    byte[][] ids;
    byte[] nextCursor;
  }

  /** The scan's cancel flag, readable only while the list call runs. */
  static final class CancelFlag implements Storage.Cancel {
    long address;

    @Override
    public boolean requested() {
      return address != 0 && Native.cancelRequested(address);
    }
  }

  static final class StorageBridge {
    static final long SIZE = 0x01, MTIME = 0x02, TITLE = 0x04, YEAR = 0x08, ID = 0x10, FOLDER = 1L << 31;

    final Storage storage;

    StorageBridge(Storage storage) {
      this.storage = storage;
    }

    boolean open(byte[] config) {
      return storage.open(Utf8.decode(config));
    }

    void close() {
      storage.close();
    }

    Listing list(byte[] path, byte[] cursor, int cap, CancelFlag cancel) {
      Storage.Page page = storage.list(Utf8.decode(path), Utf8.decode(cursor), cap, cancel);
      Listing out = new Listing();
      if (page == null || page.unreadable) {
        out.status = Listing.UNREADABLE;
        return out;
      }
      int n = page.entries.size();
      if (n > cap) {
        out.status = Listing.TOO_MANY;
        return out;
      }
      out.names = new byte[n][];
      out.numbers = new long[4 * n];
      out.titles = new byte[n][];
      out.ids = new byte[n][];
      int i = 0;
      for (Storage.Entry e : page.entries) {
        long bits = e.folder ? FOLDER : 0;
        if (e.size >= 0) bits |= SIZE;
        if (e.mtimeMs >= 0) bits |= MTIME;
        if (e.title != null) {
          bits |= TITLE;
          out.titles[i] = Utf8.encode(e.title);
        }
        if (e.year != 0) bits |= YEAR;
        if (e.backendId != null) {
          bits |= ID;
          out.ids[i] = Utf8.encode(e.backendId);
        }
        out.names[i] = e.name;
        out.numbers[4 * i] = bits;
        out.numbers[4 * i + 1] = e.size;
        out.numbers[4 * i + 2] = e.mtimeMs;
        out.numbers[4 * i + 3] = e.year;
        i++;
      }
      out.nextCursor = Utf8.encodeOrNull(page.nextCursor);
      return out;
    }
  }
}
