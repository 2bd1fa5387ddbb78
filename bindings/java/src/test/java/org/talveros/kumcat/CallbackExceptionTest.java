package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.Test;

/**
 * A host part's exception ends the call that ran it with the library's code
 * and comes back as the cause; the library stays usable.
 */
class CallbackExceptionTest {
  static final RuntimeException BOOM = new IllegalStateException("boom 🎬");

  /** A vault that throws from one of its methods. */
  static Vault vaultThrowingIn(String method, RuntimeException e) {
    MemoryVault inner = new MemoryVault();
    return new Vault() {
      @Override
      public String get(String key) {
        if (method.equals("get")) throw e;
        return inner.get(key);
      }

      @Override
      public boolean set(String key, String value) {
        if (method.equals("set")) throw e;
        return inner.set(key, value);
      }

      @Override
      public List<String> keysWithPrefix(String prefix) {
        if (method.equals("search")) throw e;
        return inner.keysWithPrefix(prefix);
      }
    };
  }

  static Stream<Arguments> throwers() {
    return Stream.of(
        Arguments.of("vault get", (Consumer<Host>) h -> Kumcat.setVault(vaultThrowingIn("get", BOOM))),
        Arguments.of("vault set", (Consumer<Host>) h -> Kumcat.setVault(vaultThrowingIn("set", BOOM))),
        Arguments.of("vault search in correction mode", (Consumer<Host>) h -> {
          Kumcat.setVault(vaultThrowingIn("search", BOOM));
          Kumcat.setCorrectMode(true);
        }),
        Arguments.of("transport", (Consumer<Host>) h -> h.services.hook = url -> {
          if (url.contains("/api/lookup")) throw BOOM;
        }),
        Arguments.of("transport on the scan-completed message", (Consumer<Host>) h -> h.services.hook = url -> {
          if (url.contains("SendMessageQueue")) throw BOOM;
        }),
        Arguments.of("logger", (Consumer<Host>) h -> Kumcat.setLogger(line -> {
          throw BOOM;
        })));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("throwers")
  void endsTheScanWithTheCauseAndLeavesTheLibraryUsable(String what, Consumer<Host> arrange) {
    Host h = Host.install(Host.treeOf("a.mkv", "b.mkv", "c.mkv"));
    arrange.accept(h);
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_INVALID_ARG, e.getCode());
    assertEquals("a host callback threw an exception: java.lang.IllegalStateException: boom 🎬", e.getMessage());
    assertSame(BOOM, e.getCause());

    Host again = Host.install(Host.treeOf("a.mkv"));
    Kumcat.scan("u", "c");
    assertEquals(Outcome.ADDED, Kumcat.results().get(0).outcome());
    assertEquals(1, again.vault.size());
  }

  @Test
  void outOfMemoryInAPartIsTheLibrarysOutOfMemory() {
    Host.install(Host.treeOf("a.mkv"));
    OutOfMemoryError oom = new OutOfMemoryError("vault heap");
    Kumcat.setVault(oomVault(oom));
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_OOM, e.getCode());
    assertEquals("out of memory", e.getMessage());
    assertSame(oom, e.getCause());
  }

  private static Vault oomVault(OutOfMemoryError oom) {
    return new Vault() {
      @Override
      public String get(String key) {
        throw oom;
      }

      @Override
      public boolean set(String key, String value) {
        return true;
      }

      @Override
      public List<String> keysWithPrefix(String prefix) {
        return java.util.Collections.emptyList();
      }
    };
  }

  @Test
  void correctionWriteThatThrows() {
    Host.install(Host.treeOf("a.mkv"));
    Kumcat.scan("u", "c");
    String key = Kumcat.results().get(0).key();
    Kumcat.setVault(vaultThrowingIn("set", BOOM));
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.setCorrection(key, "tt7"));
    assertSame(BOOM, e.getCause());
    assertTrue(e.getMessage().startsWith("a host callback threw an exception"));
  }

  @Test
  void aRefusedWriteIsAnOutcomeNotAnException() {
    Host.install(Host.treeOf("a.mkv", "b.mkv"));
    Kumcat.setVault(new Vault() {
      @Override
      public String get(String key) {
        return null;
      }

      @Override
      public boolean set(String key, String value) {
        return false;
      }

      @Override
      public List<String> keysWithPrefix(String prefix) {
        return java.util.Collections.emptyList();
      }
    });
    Kumcat.scan("u", "c");
    assertEquals(2, Kumcat.results().size());
    assertEquals(Outcome.ERROR, Kumcat.results().get(0).outcome());
  }
}
