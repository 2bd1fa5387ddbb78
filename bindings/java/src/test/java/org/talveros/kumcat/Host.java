package org.talveros.kumcat;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The fixture of the JVM tests: the library configured afresh over the
 * simulated storage tree, with a Java vault and a Java transport standing in
 * for the services.
 */
final class Host {
  static final String MATCHER = "https://matcher.test";

  final MemoryVault vault = new MemoryVault();
  final Services services = new Services();
  final List<String> log = new CopyOnWriteArrayList<String>();

  /** Shuts the library down and installs a fresh host over the tree. */
  static Host install(String treeJson) {
    Kumcat.shutdown();
    Host h = new Host();
    Kumcat.fakeLoadTree(treeJson);
    Kumcat.setBackend("fake", null);
    Kumcat.setVault(h.vault);
    Kumcat.setTransport(h.services);
    Kumcat.setLogger(h.log::add);
    Kumcat.setMatcherHost(MATCHER);
    Kumcat.setQueueCredential("s3cret");
    Kumcat.armWrites(true);
    return h;
  }

  /** A tree of n video files "f<i>.mkv" in folders of perFolder. */
  static String tree(int n, int perFolder) {
    StringBuilder b = new StringBuilder(n * 40);
    b.append("{\"name\":\"\",\"children\":[");
    for (int i = 0; i < n; i++) {
      if (i % perFolder == 0) b.append(i == 0 ? "" : "]},").append("{\"name\":\"d").append(i / perFolder)
          .append("\",\"children\":[");
      else b.append(',');
      b.append("{\"name\":\"f").append(i).append(".mkv\",\"size\":").append(1000 + i).append('}');
    }
    if (n > 0) b.append("]}");
    return b.append("]}").toString();
  }

  /** A tree of one folder holding files with these names. */
  static String treeOf(String... names) {
    StringBuilder b = new StringBuilder("{\"name\":\"\",\"children\":[{\"name\":\"v\",\"children\":[");
    for (int i = 0; i < names.length; i++) {
      if (i > 0) b.append(',');
      b.append("{\"name\":\"").append(names[i]).append("\",\"size\":").append(100 + i).append('}');
    }
    return b.append("]}]}").toString();
  }

  /** Percent-decoded bytes of a query parameter, read as UTF-8. */
  static String param(String url, String name) {
    int q = url.indexOf('?');
    for (String part : url.substring(q + 1).split("&")) {
      if (!part.startsWith(name + "=")) continue;
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      String v = part.substring(name.length() + 1);
      for (int i = 0; i < v.length(); i++) {
        char c = v.charAt(i);
        if (c == '%') {
          out.write(Integer.parseInt(v.substring(i + 1, i + 3), 16));
          i += 2;
        } else {
          out.write(c == '+' ? ' ' : c);
        }
      }
      return new String(out.toByteArray(), StandardCharsets.UTF_8);
    }
    return null;
  }

  /**
   * The services: every title is a movie found as "tt" and its length
   * unless a route says otherwise; the queue answers 200.
   */
  static final class Services implements Transport {
    final Map<String, String> routes = new ConcurrentHashMap<String, String>();
    final Map<String, Boolean> tvShows = new ConcurrentHashMap<String, Boolean>();
    final List<String> urls = new CopyOnWriteArrayList<String>();
    final AtomicInteger requests = new AtomicInteger();
    volatile boolean keepUrls = true;
    volatile Hook hook;
    volatile String corrections = "{}";
    volatile String indexed = "[]";

    interface Hook {
      void onRequest(String url) throws IOException;
    }

    @Override
    public Response get(String url) throws IOException {
      requests.incrementAndGet();
      if (keepUrls) urls.add(url);
      Hook h = hook;
      if (h != null) h.onRequest(url);
      if (url.startsWith(MATCHER + "/api/lookup?")) {
        String name = param(url, "id");
        String id = routes.containsKey(name) ? routes.get(name) : "tt" + (1000000 + name.length());
        if (id.isEmpty()) return new Response(404, (byte[]) null);
        return new Response(200, "{\"imDbId\":\"" + id + "\",\"isTVShow\":" + tvShows.containsKey(name) + "}");
      }
      if (url.contains("/api/AAA/IsMovie?")) return new Response(200, "true");
      if (url.contains("/api/AAA/SendMessageQueue")) return new Response(200, "{}");
      if (url.contains("/api/MediaIndex/Corrections")) return new Response(200, corrections);
      if (url.contains("/api/MediaIndex/Find?")) return new Response(200, indexed);
      return new Response(404, (byte[]) null);
    }
  }
}
