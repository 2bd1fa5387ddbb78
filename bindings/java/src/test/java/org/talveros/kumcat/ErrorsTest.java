package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** A library code becomes a KumcatException with the code and the library's own text. */
class ErrorsTest {
  @BeforeEach
  void fresh() {
    Kumcat.shutdown();
  }

  private static KumcatException fails(int code, String message, Executable call) {
    KumcatException e = assertThrows(KumcatException.class, call);
    assertEquals(code, e.getCode(), e.getMessage());
    assertEquals(message, e.getMessage());
    return e;
  }

  @Test
  void scanPreconditionsInTheirOrder() {
    MemoryVault vault = new MemoryVault();
    fails(Kumcat.ERR_INVALID_ARG, "null user id", () -> Kumcat.scan("", "cfg"));
    fails(Kumcat.ERR_INVALID_ARG, "null runtime config id", () -> Kumcat.scan("u", null));
    fails(Kumcat.ERR_NO_IO, "no io backend — call kumcat_use_curl/use_fake/set_io first", () -> Kumcat.scan("u", "c"));
    Kumcat.setTransport(new Host.Services());
    fails(Kumcat.ERR_NO_IO, "no matcher host — call kumcat_set_matcher_host() (https only)", () -> Kumcat.scan("u", "c"));
    Kumcat.setMatcherHost(Host.MATCHER);
    fails(Kumcat.ERR_NO_STORAGE, "no storage backend — call kumcat_set_backend()", () -> Kumcat.scan("u", "c"));
    Kumcat.fakeLoadTree(Host.treeOf("a.mkv"));
    Kumcat.setBackend("fake", null);
    fails(Kumcat.ERR_NO_VAULT, "no vault — call kumcat_set_vault()", () -> Kumcat.scan("u", "c"));
    Kumcat.setVault(vault);
    fails(Kumcat.ERR_NOT_ARMED, "writes are not armed (call kumcat_arm_writes(1)) — scan refuses", () -> Kumcat.scan("u", "c"));
    Kumcat.armWrites(true);
    Kumcat.scan("u", "c");
    assertEquals(1, Kumcat.results().size());
    assertEquals(Outcome.ADDED, Kumcat.results().get(0).outcome());
  }

  @Test
  void settersRefuseWithTheLibrarysText() {
    fails(Kumcat.ERR_INVALID_ARG, "max depth must be 1..4096 (got 0)", () -> Kumcat.setMaxDepth(0));
    fails(Kumcat.ERR_INVALID_ARG, "matcher host must be https:// (no http, no host-only) — got http://🎬.test",
        () -> Kumcat.setMatcherHost("http://🎬.test"));
    fails(Kumcat.ERR_INVALID_ARG, "null backend id", () -> Kumcat.setBackend("", null));
    fails(Kumcat.ERR_INVALID_ARG, "null vault", () -> Kumcat.setVault(null));
    fails(Kumcat.ERR_INVALID_ARG, "NULL in list at 1", () -> Kumcat.setIncludePaths(Arrays.asList("a", null)));
    fails(Kumcat.ERR_INVALID_ARG, "null item key", () -> Kumcat.setCorrection(null, "tt1"));
    fails(Kumcat.ERR_NOT_ARMED, "writes are not armed (call kumcat_arm_writes(1))", () -> Kumcat.setCorrection("k", "tt1"));
    fails(Kumcat.ERR_INVALID_ARG, "null user/config id", () -> Kumcat.notifyScanComplete("u", ""));
  }

  @Test
  void failedStatusIsNamedByItsCode() {
    Host h = Host.install(Host.treeOf("a.mkv"));
    h.services.hook = url -> {
      if (url.contains("/api/lookup")) throw new java.io.IOException("unreachable");
    };
    KumcatException e = fails(Kumcat.ERR_MATCHER_DOWN, "transport: unreachable", () -> Kumcat.scan("u", "c"));
    assertEquals(null, e.getCause());
    Kumcat.setTransport(url -> new Transport.Response(503, (byte[]) null));
    e = fails(Kumcat.ERR_MATCHER_DOWN, "HTTP status 503", () -> Kumcat.notifyScanComplete("u", "c"));
    assertEquals(503, e.getHttpStatus());
  }

  @Test
  void refusalsDuringAScan() {
    Host h = Host.install(Host.treeOf("a.mkv", "b.mkv"));
    List<KumcatException> seen = new ArrayList<KumcatException>();
    h.services.hook = url -> {
      if (!seen.isEmpty()) return;
      seen.add(assertThrows(KumcatException.class, () -> Kumcat.fakeLoadTree(Host.treeOf("x.mkv"))));
      seen.add(assertThrows(KumcatException.class, Kumcat::useFake));
      seen.add(assertThrows(KumcatException.class, () -> FakeServices.setMatcher("n", "tt1", 0)));
      seen.add(assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c")));
      Kumcat.setMaxDepth(8);  // scan-safe: taken
    };
    Kumcat.scan("u", "c");
    assertEquals(4, seen.size());
    for (int i = 0; i < 3; i++) {
      assertEquals(Kumcat.ERR_INVALID_ARG, seen.get(i).getCode());
      assertEquals("refused while a scan is running", seen.get(i).getMessage());
    }
    assertEquals("another scan is running", seen.get(3).getMessage());
    assertEquals(2, Kumcat.results().size());
  }

  @Test
  void textsTheLibraryCannotTakeAreRefusedBeforeTheCall() {
    IllegalArgumentException nul = assertThrows(IllegalArgumentException.class, () -> Kumcat.setWalkRoot("a\0b"));
    assertTrue(nul.getMessage().contains("NUL"));
    IllegalArgumentException lone =
        assertThrows(IllegalArgumentException.class, () -> Kumcat.setWalkRoot("a\ud83cb"));
    assertTrue(lone.getMessage().contains("surrogate"));
    assertThrows(IllegalArgumentException.class, () -> Kumcat.setWalkRoot("end\ud83c"));
    assertThrows(IllegalArgumentException.class, () -> Kumcat.setWalkRoot("\udf89x"));
    Kumcat.setWalkRoot("ok \ud83c\udf89");
  }
}
