package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.lang.ref.WeakReference;
import org.junit.jupiter.api.Test;

/**
 * JNI references: a long scan leaks no local reference (the run's JNI
 * checking reports any local frame that outgrows its capacity, and fails
 * the run), and the global reference of a part goes when it is replaced and
 * at shutdown.
 */
class ReferencesTest {
  @Test
  void aHundredThousandFileScanAndItsRescan() {
    Host h = Host.install(Host.tree(100000, 1000));
    h.services.keepUrls = false;
    Kumcat.scan("u", "c");
    // Every file has a result; the few whose 31-bit record keys collide with
    // an earlier file's are errors, as the library's warnings say.
    Stats first = Kumcat.stats();
    assertEquals(100000, Kumcat.results().size());
    assertEquals(100000, first.added + first.errors);
    assertEquals(first.errors, Kumcat.warnings().stream().filter(w -> w.startsWith("record key collision")).count());
    assertEquals(first.added, h.vault.size());
    Kumcat.scan("u", "c");
    assertEquals(first.added, Kumcat.stats().unchanged);
  }

  private static boolean collected(WeakReference<?> ref) throws InterruptedException {
    for (int i = 0; i < 50 && ref.get() != null; i++) {
      System.gc();
      Thread.sleep(20);
    }
    return ref.get() == null;
  }

  private static WeakReference<Object> installParts() {
    MemoryVault v = new MemoryVault();
    Kumcat.setVault(v);
    Kumcat.setTransport(new Host.Services());
    Kumcat.setLogger(line -> {});
    return new WeakReference<Object>(v);
  }

  @Test
  void replacedPartsAreReleased() throws InterruptedException {
    Kumcat.shutdown();
    WeakReference<Object> first = installParts();
    Kumcat.setVault(new MemoryVault());
    assertEquals(true, collected(first));
  }

  @Test
  void shutdownReleasesEveryPart() throws InterruptedException {
    Kumcat.shutdown();
    Host.Services s = new Host.Services();
    Kumcat.setTransport(s);
    WeakReference<Object> transport = new WeakReference<Object>(s);
    WeakReference<Object> vault = installParts();
    s = null;
    Kumcat.shutdown();
    assertEquals(true, collected(vault));
    assertEquals(true, collected(transport));
    assertNull(transport.get());
  }
}
