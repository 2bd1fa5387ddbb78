package org.talveros.kumcat.desktop;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.net.httpserver.HttpsConfigurator;
import com.sun.net.httpserver.HttpsServer;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.io.RandomAccessFile;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.KeyStore;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.talveros.kumcat.CachingTransport;
import org.talveros.kumcat.FileStorage;
import org.talveros.kumcat.Kumcat;
import org.talveros.kumcat.Outcome;
import org.talveros.kumcat.Result;
import org.talveros.kumcat.Transport;
import org.talveros.kumcat.example.ScanFolder;

/** The desktop parts: the SQLite vault, the HTTPS transport against a local server, the example program. */
class DesktopTest {
  @TempDir static File tmp;
  static HttpsServer server;
  static SSLContext tls;
  static final List<String> requests = new CopyOnWriteArrayList<String>();

  /** A self-signed certificate for localhost, made with the JDK's keytool. */
  @BeforeAll
  static void startServer() throws Exception {
    File ks = new File(tmp, "server.p12");
    Process p = new ProcessBuilder(System.getProperty("java.home") + "/bin/keytool", "-genkeypair", "-keyalg", "EC",
        "-alias", "s", "-dname", "CN=localhost", "-ext", "SAN=dns:localhost", "-validity", "2", "-storetype",
        "PKCS12", "-keystore", ks.getPath(), "-storepass", "secret1", "-keypass", "secret1")
        .redirectErrorStream(true).start();
    p.getInputStream().readAllBytes();
    assertEquals(0, p.waitFor());
    KeyStore store = KeyStore.getInstance("PKCS12");
    try (FileInputStream in = new FileInputStream(ks)) {
      store.load(in, "secret1".toCharArray());
    }
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(store, "secret1".toCharArray());
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(store);
    tls = SSLContext.getInstance("TLS");
    tls.init(kmf.getKeyManagers(), tmf.getTrustManagers(), null);

    server = HttpsServer.create(new InetSocketAddress("localhost", 0), 0);
    server.setHttpsConfigurator(new HttpsConfigurator(tls));
    server.createContext("/", ex -> {
      String uri = ex.getRequestURI().toString();
      requests.add(uri);
      int status = 200;
      String body = "";
      if (uri.startsWith("/api/lookup?")) {
        boolean known = uri.contains("id=Heat.1995.mkv");
        status = known ? 200 : 404;
        body = known ? "{\"imDbId\":\"tt0113277\",\"isTVShow\":false}" : "";
        ex.getResponseHeaders().add("Cache-Control", "max-age=600");
      } else if (uri.startsWith("/api/AAA/IsMovie?")) {
        body = "true";
      } else if (uri.startsWith("/redirect")) {
        status = 302;
        ex.getResponseHeaders().add("Location", "/api/AAA/IsMovie?imdbId=tt1");
      }
      byte[] b = body.getBytes(StandardCharsets.UTF_8);
      ex.sendResponseHeaders(status, b.length == 0 ? -1 : b.length);
      try (OutputStream o = ex.getResponseBody()) {
        o.write(b);
      }
    });
    server.start();
  }

  @AfterAll
  static void stopServer() {
    server.stop(0);
  }

  static String origin() {
    return "https://localhost:" + server.getAddress().getPort();
  }

  static void file(File dir, String rel, long size) throws IOException {
    File f = new File(dir, rel);
    f.getParentFile().mkdirs();
    try (RandomAccessFile r = new RandomAccessFile(f, "rw")) {
      r.setLength(size);
    }
  }

  @Test
  void sqliteVaultKeepsRecordsAcrossReopening() throws Exception {
    String path = new File(tmp, "v.db").getPath();
    try (SqliteVault v = new SqliteVault(path)) {
      assertEquals(null, v.get("a"));
      assertTrue(v.set("p_1", "one 🎬"));
      assertTrue(v.set("p_2", "two"));
      assertTrue(v.set("p_1", "uno"));
      assertTrue(v.set("q_1", "x"));
      assertTrue(v.set("p%_", "like"));
    }
    try (SqliteVault v = new SqliteVault(path)) {
      assertEquals("uno", v.get("p_1"));
      assertEquals(Arrays.asList("p_1", "p_2"), v.keysWithPrefix("p_"));
      assertEquals(Arrays.asList("p%_"), v.keysWithPrefix("p%"));
      assertEquals(4, v.size());
    }
  }

  @Test
  void httpsTransportAnswersAndRefuses() throws Exception {
    HttpsTransport t = new HttpsTransport(Duration.ofSeconds(5), Duration.ofSeconds(5), tls);
    Transport.Response r = t.get(origin() + "/api/lookup?id=Heat.1995.mkv");
    assertEquals(200, r.status());
    assertTrue(r.bodyText().contains("tt0113277"));
    assertEquals("max-age=600", r.cacheControl());
    assertEquals(404, t.get(origin() + "/api/lookup?id=nothing").status());
    assertEquals(302, t.get(origin() + "/redirect").status(), "redirects are not followed");
    assertThrows(IOException.class, () -> t.get("http://localhost:" + server.getAddress().getPort() + "/"));
    // A certificate the client does not trust.
    HttpsTransport untrusting = new HttpsTransport(Duration.ofSeconds(5), Duration.ofSeconds(5), null);
    assertThrows(IOException.class, () -> untrusting.get(origin() + "/api/AAA/IsMovie?imdbId=tt1"));
  }

  /** A real folder over HTTPS into SQLite; the rescan asks the server nothing. */
  @Test
  void scanOverHttpsWithTheCacheAndARescanThatAsksNothing() throws Exception {
    File dir = new File(tmp, "videos");
    file(dir, "Movies/Heat.1995.mkv", 1000);
    file(dir, "Movies/Unknown.avi", 2000);
    try (SqliteVault vault = new SqliteVault(new File(tmp, "scan.db").getPath())) {
      HttpsTransport https = new HttpsTransport(Duration.ofSeconds(5), Duration.ofSeconds(5), tls)
          .redirectOrigin("https://account.talveros-orlenda.example", origin())
          .redirectOrigin("https://mediaindex.talveros-orlenda.example", origin());
      CachingTransport cache = new CachingTransport(https, vault, origin());
      for (int round = 0; round < 2; round++) {
        Kumcat.shutdown();
        Kumcat.setStorage("dir", new FileStorage(dir));
        Kumcat.setBackend("dir", null);
        Kumcat.setVault(vault);
        Kumcat.setTransport(cache);
        Kumcat.setMatcherHost(origin());
        Kumcat.setQueueCredential("");
        Kumcat.armWrites(true);
        requests.clear();
        Kumcat.scan("u", "c");
        List<Result> results = Kumcat.results();
        assertEquals(2, results.size());
        if (round == 0) {
          assertEquals(3, requests.size(), requests.toString());
          assertEquals(Outcome.ADDED, results.get(0).outcome());
          assertEquals("tt0113277", results.get(0).imdbId());
          assertEquals(Outcome.UNMATCHED, results.get(1).outcome());
        } else {
          assertEquals(0, requests.size(), requests.toString());
          assertEquals(Outcome.UNCHANGED, results.get(0).outcome());
        }
      }
    } finally {
      Kumcat.shutdown();
    }
  }

  private static String[] runExample(String... args) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int rc = ScanFolder.run(args, new PrintStream(out, true), new PrintStream(err, true));
    return new String[] {Integer.toString(rc), out.toString(), err.toString()};
  }

  @Test
  void theExampleProgramScansAndRescansWithNoRequest() throws Exception {
    File dir = new File(tmp, "example");
    file(dir, "The.Matrix.1999.mkv", 100);
    file(dir, "Show/Breaking.Bad.S01E02.mkv", 200);
    file(dir, "Show/.hidden.mkv", 200);
    File routes = new File(tmp, "routes.tsv");
    Files.write(routes.toPath(), ("The.Matrix.1999.mkv\ttt0133093\nBreaking.Bad.S01E02.mkv\ttt0903747\ttv\n")
        .getBytes(StandardCharsets.UTF_8));
    String db = new File(tmp, "example.db").getPath();
    String[] first = runExample("--dir", dir.getPath(), "--vault", db, "--routes", routes.getPath(), "--list");
    assertEquals("0", first[0], first[2]);
    assertTrue(first[1].contains(": 3 walked, 2 added, 0 updated, 0 unchanged, 0 unmatched, 0 errors"), first[1]);
    assertTrue(first[1].contains("left out: 1 hidden"), first[1]);
    assertTrue(first[1].contains("requests: 3 (answers from the cache: 0)"), first[1]);
    assertTrue(first[1].contains("ADDED Show/Breaking.Bad.S01E02.mkv_200 tt0903747 S1 E2"), first[1]);
    String[] second = runExample("--dir", dir.getPath(), "--vault", db, "--routes", routes.getPath());
    assertTrue(second[1].contains("2 unchanged"), second[1]);
    assertTrue(second[1].contains("requests: 0 (answers from the cache: 3)"), second[1]);
    assertEquals("2", runExample("--dir", dir.getPath())[0]);
  }
}
