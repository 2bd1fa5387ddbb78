package org.talveros.kumcat;

import java.util.List;

/**
 * The host's key/value store, where the library keeps one media record per
 * file. The scan calls it on the scanning thread; {@link Kumcat#setCorrection}
 * calls it on its caller's thread, so a vault used while a scan runs must
 * accept concurrent calls. An exception thrown by any method ends the call
 * that needed it (see {@link Kumcat#scan}).
 */
public interface Vault {
  /** The value stored under key, or null (or "") when there is none. */
  String get(String key);

  /** Stores value under key; false when the store refused it. */
  boolean set(String key, String value);

  /** Every key that begins with prefix (never null). */
  List<String> keysWithPrefix(String prefix);
}
