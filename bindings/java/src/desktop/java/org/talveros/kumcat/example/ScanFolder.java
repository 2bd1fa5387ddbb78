package org.talveros.kumcat.example;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import org.talveros.kumcat.CachingTransport;
import org.talveros.kumcat.FileStorage;
import org.talveros.kumcat.Kumcat;
import org.talveros.kumcat.KumcatException;
import org.talveros.kumcat.Result;
import org.talveros.kumcat.Stats;
import org.talveros.kumcat.Transport;
import org.talveros.kumcat.desktop.HttpsTransport;
import org.talveros.kumcat.desktop.SqliteVault;

/**
 * Scans a real folder through the binding into a SQLite vault, with the
 * services' answers kept in the same vault, so that a rescan of unchanged
 * files asks them nothing:
 *
 * <pre>
 *   ScanFolder --dir PATH --vault FILE (--routes FILE | --matcher-host URL [--credential-file FILE])
 *              [--hidden] [--list] [--user ID] [--config ID]
 * </pre>
 *
 * With --routes the services are answered offline from a file of lines
 * "file name TAB IMDb id [TAB tv]"; names it does not list are unmatched.
 * Exit status: 0 scanned, 1 the scan failed, 2 bad arguments.
 */
public final class ScanFolder {
  private ScanFolder() {}

  public static void main(String[] args) {
    System.exit(run(args, System.out, System.err));
  }

  static final class Options {
    String dir, vault, routes, matcherHost, credentialFile, user = "local", config = "java-example";
    boolean hidden, list;
  }

  static Options parse(String[] args) {
    Options o = new Options();
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      boolean more = i + 1 < args.length;
      if (a.equals("--hidden")) o.hidden = true;
      else if (a.equals("--list")) o.list = true;
      else if (a.equals("--dir") && more) o.dir = args[++i];
      else if (a.equals("--vault") && more) o.vault = args[++i];
      else if (a.equals("--routes") && more) o.routes = args[++i];
      else if (a.equals("--matcher-host") && more) o.matcherHost = args[++i];
      else if (a.equals("--credential-file") && more) o.credentialFile = args[++i];
      else if (a.equals("--user") && more) o.user = args[++i];
      else if (a.equals("--config") && more) o.config = args[++i];
      else return null;
    }
    boolean oneSource = (o.routes == null) != (o.matcherHost == null);
    return o.dir != null && o.vault != null && oneSource ? o : null;
  }

  public static int run(String[] args, PrintStream out, PrintStream err) {
    Options o = parse(args);
    if (o == null) {
      err.println("usage: ScanFolder --dir PATH --vault FILE (--routes FILE | --matcher-host URL "
          + "[--credential-file FILE]) [--hidden] [--list] [--user ID] [--config ID]");
      return 2;
    }
    try (SqliteVault vault = new SqliteVault(o.vault)) {
      return scan(o, vault, out, err);
    } catch (KumcatException e) {
      err.println("scan failed (" + e.getCode() + "): " + e.getMessage()
          + (e.getCause() != null ? " [" + e.getCause() + "]" : ""));
      return 1;
    } catch (Exception e) {
      err.println("error: " + e);
      return 1;
    } finally {
      Kumcat.shutdown();
    }
  }

  private static int scan(Options o, SqliteVault vault, PrintStream out, PrintStream err) throws IOException {
    Transport services;
    String matcher;
    if (o.routes != null) {
      services = new Routes(new File(o.routes));
      matcher = Routes.MATCHER;
    } else {
      services = new HttpsTransport();
      matcher = o.matcherHost;
    }
    CountingTransport counted = new CountingTransport(services);
    CachingTransport cache = new CachingTransport(counted, vault, matcher);
    FileStorage storage = new FileStorage(new File(o.dir), o.hidden);

    Kumcat.shutdown();
    Kumcat.setStorage("dir", storage);
    Kumcat.setBackend("dir", null);
    Kumcat.setVault(vault);
    Kumcat.setTransport(cache);
    Kumcat.setMatcherHost(matcher);
    String secret = o.credentialFile == null ? ""
        : new String(Files.readAllBytes(new File(o.credentialFile).toPath()), StandardCharsets.UTF_8).trim();
    Kumcat.setQueueCredential(secret);  // "": the scan-completed message is not sent
    Kumcat.armWrites(true);
    Kumcat.scan(o.user, o.config);

    Stats s = Kumcat.stats();
    out.println("scanned " + o.dir + ": " + s.walked + " walked, " + s.added + " added, " + s.updated + " updated, "
        + s.unchanged + " unchanged, " + s.unmatched + " unmatched, " + s.errors + " errors");
    out.println("left out: " + storage.hiddenLeftOut() + " hidden, " + storage.nomediaLeftOut() + " .nomedia folders, "
        + Kumcat.leftOut(Kumcat.LEFT_OUT_ALL) + " unseen");
    out.println("requests: " + counted.count.get() + " (answers from the cache: " + cache.hits() + ")");
    if (o.list) {
      for (Result r : Kumcat.results()) out.println(r);
    }
    for (String w : Kumcat.warnings()) err.println("warning: " + w);
    return 0;
  }

  /** Counts what reaches the services. */
  static final class CountingTransport implements Transport {
    final Transport inner;
    final AtomicLong count = new AtomicLong();

    CountingTransport(Transport inner) {
      this.inner = inner;
    }

    @Override
    public Response get(String url) throws IOException {
      count.incrementAndGet();
      return inner.get(url);
    }
  }

  /** The services answered offline from a routes file. */
  static final class Routes implements Transport {
    static final String MATCHER = "https://routes.invalid";
    final Map<String, String[]> byName = new HashMap<String, String[]>();
    final Map<String, Boolean> series = new HashMap<String, Boolean>();

    Routes(File f) throws IOException {
      for (String line : Files.readAllLines(f.toPath(), StandardCharsets.UTF_8)) {
        String[] p = line.split("\t");
        if (p.length < 2 || line.startsWith("#")) continue;
        byName.put(p[0], p);
        series.put(p[1], p.length > 2 && p[2].equals("tv"));
      }
    }

    @Override
    public Response get(String url) {
      if (url.startsWith(MATCHER + "/api/lookup?")) {
        String[] r = byName.get(param(url, "id"));
        if (r == null) return new Response(404, (byte[]) null);
        return new Response(200, "{\"imDbId\":\"" + r[1] + "\",\"isTVShow\":" + series.get(r[1]) + "}");
      }
      if (url.contains("/api/AAA/IsMovie?")) {
        return new Response(200, Boolean.TRUE.equals(series.get(param(url, "imdbId"))) ? "false" : "true");
      }
      if (url.contains("/api/MediaIndex/Corrections")) return new Response(200, "{}");
      if (url.contains("/api/MediaIndex/Find?")) return new Response(200, "[]");
      return new Response(200, (byte[]) null);
    }

    static String param(String url, String name) {
      int q = url.indexOf('?');
      for (String part : url.substring(q + 1).split("&")) {
        if (!part.startsWith(name + "=")) continue;
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        String v = part.substring(name.length() + 1);
        for (int i = 0; i < v.length(); i++) {
          char c = v.charAt(i);
          if (c == '%' && i + 2 < v.length()) {
            b.write(Integer.parseInt(v.substring(i + 1, i + 3), 16));
            i += 2;
          } else {
            b.write(c);
          }
        }
        return new String(b.toByteArray(), StandardCharsets.UTF_8);
      }
      return "";
    }
  }
}
