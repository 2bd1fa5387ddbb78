import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.talveros.kumcat.Kumcat;
import org.talveros.kumcat.Storage;
import org.talveros.kumcat.Transport;
import org.talveros.kumcat.Vault;

/**
 * The binding's own cost per file. A first scan of N files through the
 * binding, its parts written in Java and answering in memory (a storage of
 * folders of 1,000 files "f<i>.mkv", a vault in a HashMap, a transport
 * answering every lookup with one movie), against a Java-only pass that
 * replays the very calls the scan made into the same parts without the
 * library, and against the same scan through a C host (bench_jni_chost,
 * whose numbers come as arguments):
 *
 *   binding cost = (binding scan - Java-only pass) - (C host scan - C host-only pass)
 *
 * that is, what a scan through the binding costs beyond the library's own
 * work and the Java parts' own work: the JNI crossings and the conversions.
 *
 * The machine is shared, so each figure is given as the median of the
 * rounds and as their minimum (the least disturbed round).
 *
 *   java -Dkumcat.jni.library=... -cp kumcat.jar:bench BindingBench FILES ROUNDS
 *        C_SCAN_NS C_HOST_NS C_SCAN_MIN_NS C_HOST_MIN_NS
 */
public final class BindingBench {
  static final byte[] ANSWER = "{\"imDbId\":\"tt0133093\",\"isTVShow\":false}".getBytes(StandardCharsets.UTF_8);
  static final Transport.Response LOOKUP = new Transport.Response(200, ANSWER);
  static final Transport.Response MOVIE = new Transport.Response(200, "true");
  static final Transport.Response OTHER = new Transport.Response(200, "{}");
  static final Storage.Cancel NEVER = () -> false;

  /** One call the library made into a part. */
  static final class Call {
    final int kind;  // 0 list, 1 get, 2 set, 3 http
    final String a, b;
    final int cap;

    Call(int kind, String a, String b, int cap) {
      this.kind = kind;
      this.a = a;
      this.b = b;
      this.cap = cap;
    }
  }

  static final class Parts implements Storage, Vault {
    final int files;
    final Map<String, String> vault = new HashMap<String, String>();
    final List<Call> record;

    Parts(int files, List<Call> record) {
      this.files = files;
      this.record = record;
      this.http = url -> {
        if (record != null) record.add(new Call(3, url, null, 0));
        return url.contains("/api/lookup?") ? LOOKUP : url.contains("/IsMovie?") ? MOVIE : OTHER;
      };
    }

    @Override
    public Page list(String path, String cursor, int cap, Cancel cancel) {
      if (record != null) record.add(new Call(0, path, cursor, cap));
      int at = cursor == null ? 0 : Integer.parseInt(cursor);
      boolean root = path.equals("/");
      int first = root ? 0 : Integer.parseInt(path.substring(2)) * 1000;
      int end = root ? (files + 999) / 1000 : Math.min(files, first + 1000);
      List<Entry> out = new ArrayList<Entry>(cap);
      int i = first + at;
      for (; i < end && out.size() < cap; i++) {
        out.add(root ? Entry.folder("d" + i) : Entry.file("f" + i + ".mkv", 1000 + i, -1));
      }
      return Page.of(out, i < end ? Integer.toString(i - first) : null);
    }

    @Override
    public String get(String key) {
      if (record != null) record.add(new Call(1, key, null, 0));
      return vault.get(key);
    }

    @Override
    public boolean set(String key, String value) {
      if (record != null) record.add(new Call(2, key, value, 0));
      vault.put(key, value);
      return true;
    }

    @Override
    public List<String> keysWithPrefix(String prefix) {
      return Collections.emptyList();
    }

    final Transport http;
  }

  static long scan(Parts p) {
    Kumcat.shutdown();
    Kumcat.setStorage("bench", p);
    Kumcat.setBackend("bench", null);
    Kumcat.setVault(p);
    Kumcat.setTransport(p.http);
    Kumcat.setMatcherHost("https://matcher.bench");
    Kumcat.setQueueCredential("x");
    Kumcat.armWrites(true);
    long t = System.nanoTime();
    Kumcat.scan("u", "c");
    return System.nanoTime() - t;
  }

  static long replay(List<Call> calls, int files) {
    Parts p = new Parts(files, null);
    long sink = 0;
    long t = System.nanoTime();
    for (Call c : calls) {
      switch (c.kind) {
        case 0:
          sink += p.list(c.a, c.b, c.cap, NEVER).entries().size();
          break;
        case 1:
          String v = p.get(c.a);
          sink += v == null ? 0 : v.length();
          break;
        case 2:
          p.set(c.a, c.b);
          break;
        default:
          try {
            sink += p.http.get(c.a).status();
          } catch (java.io.IOException e) {
            throw new AssertionError(e);
          }
      }
    }
    long d = System.nanoTime() - t;
    if (sink == 42) System.out.print("");
    return d;
  }

  static double min(long[] v) {
    long m = Long.MAX_VALUE;
    for (long x : v) m = Math.min(m, x);
    return m;
  }

  static double median(long[] v) {
    long[] s = v.clone();
    Arrays.sort(s);
    return s[s.length / 2];
  }

  public static void main(String[] args) {
    int files = Integer.parseInt(args[0]);
    int rounds = Integer.parseInt(args[1]);
    double cScan = Double.parseDouble(args[2]);
    double cHost = Double.parseDouble(args[3]);
    double cScanMin = Double.parseDouble(args[4]);
    double cHostMin = Double.parseDouble(args[5]);
    List<Call> calls = new ArrayList<Call>();
    scan(new Parts(files, calls));
    for (int i = 0; i < 3; i++) {  // the JIT's warm-up
      scan(new Parts(files, null));
      replay(calls, files);
    }
    long[] scans = new long[rounds];
    long[] hosts = new long[rounds];
    for (int r = 0; r < rounds; r++) {
      scans[r] = scan(new Parts(files, null));
      hosts[r] = replay(calls, files);
    }
    Kumcat.shutdown();
    double b = median(scans) / files, j = median(hosts) / files;
    double bMin = min(scans) / files, jMin = min(hosts) / files;
    System.out.printf("files %d, calls into the parts per file %.2f, %d rounds, ns per file:%n", files,
        (double) calls.size() / files, rounds);
    System.out.printf("                              median   minimum%n");
    System.out.printf("  binding scan (Java parts)   %8.1f  %8.1f%n", b, bMin);
    System.out.printf("  Java-only pass              %8.1f  %8.1f%n", j, jMin);
    System.out.printf("  C host scan                 %8.1f  %8.1f%n", cScan, cScanMin);
    System.out.printf("  C host-only pass            %8.1f  %8.1f%n", cHost, cHostMin);
    System.out.printf("  library's own (C)           %8.1f  %8.1f%n", cScan - cHost, cScanMin - cHostMin);
    System.out.printf("  binding's own cost          %8.1f  %8.1f  (goal <= 1000)%n", b - j - (cScan - cHost),
        bMin - jMin - (cScanMin - cHostMin));
  }
}
