package org.talveros.kumcat;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentSkipListMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A vault in memory: what a first app, a test or a benchmark needs. Safe for
 * concurrent calls. Its records go with the process.
 */
public final class MemoryVault implements Vault {
  private final ConcurrentSkipListMap<String, String> map = new ConcurrentSkipListMap<String, String>();
  private final AtomicLong gets = new AtomicLong();
  private final AtomicLong sets = new AtomicLong();

  @Override
  public String get(String key) {
    gets.incrementAndGet();
    return map.get(key);
  }

  @Override
  public boolean set(String key, String value) {
    sets.incrementAndGet();
    map.put(key, value);
    return true;
  }

  @Override
  public List<String> keysWithPrefix(String prefix) {
    List<String> out = new ArrayList<String>();
    for (String k : map.tailMap(prefix).keySet()) {
      if (!k.startsWith(prefix)) break;
      out.add(k);
    }
    return out;
  }

  public int size() {
    return map.size();
  }

  /** Every key and value, sorted by key (a copy). */
  public Map<String, String> snapshot() {
    return new java.util.TreeMap<String, String>(map);
  }

  public long getCalls() {
    return gets.get();
  }

  public long setCalls() {
    return sets.get();
  }
}
