package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;

/** The scan on one Java thread, the scan-safe calls and cancel on others. */
class ThreadsTest {
  @Test
  void cancelFromAnotherThread() throws Exception {
    Host h = Host.install(Host.tree(5000, 100));
    CountDownLatch started = new CountDownLatch(1);
    h.services.hook = url -> started.countDown();
    Thread canceller = new Thread(() -> {
      try {
        started.await();
        Kumcat.cancel();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    });
    canceller.start();
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    canceller.join();
    assertEquals(Kumcat.ERR_CANCELLED, e.getCode());
    assertEquals("scan cancelled", e.getMessage());
    assertEquals(Kumcat.ERR_CANCELLED, Kumcat.lastCode());
    assertTrue(Kumcat.results().size() < 5000);
  }

  @Test
  void scanSafeCallsFromOtherThreadsDuringAScan() throws Exception {
    Host h = Host.install(Host.tree(20000, 500));
    h.services.keepUrls = false;
    AtomicBoolean done = new AtomicBoolean();
    AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
    AtomicInteger rounds = new AtomicInteger();
    AtomicInteger maxSeen = new AtomicInteger();
    Runnable reader = () -> {
      try {
        while (!done.get()) {
          int n = Kumcat.results().size();
          maxSeen.accumulateAndGet(n, Math::max);
          Kumcat.stats();
          Kumcat.warnings();
          Kumcat.lastError();
          Kumcat.lastUrl();
          Kumcat.lastHttpCode();
          assertTrue(Kumcat.resultJson().startsWith("{\"results\":["));
          assertEquals("d/f.mkv_1", Kumcat.deriveKey("d/f.mkv", 1));
          Kumcat.setMatcherHost(Host.MATCHER);
          Kumcat.setMaxDepth(32);
          rounds.incrementAndGet();
        }
      } catch (Throwable t) {
        failure.compareAndSet(null, t);
      }
    };
    Thread[] readers = {new Thread(reader), new Thread(reader)};
    for (Thread t : readers) t.start();
    // A correction from another thread while the scan runs goes through the
    // same vault, concurrently.
    Thread corrector = new Thread(() -> {
      try {
        while (!done.get() && Kumcat.results().size() < 10) Thread.sleep(1);
        if (!done.get()) Kumcat.setCorrection(Kumcat.results().get(0).key(), "tt0000001");
      } catch (Throwable t) {
        failure.compareAndSet(null, t);
      }
    });
    corrector.start();
    try {
      Kumcat.scan("u", "c");
    } finally {
      done.set(true);
      for (Thread t : readers) t.join(TimeUnit.MINUTES.toMillis(1));
      corrector.join(TimeUnit.MINUTES.toMillis(1));
    }
    assertNull(failure.get());
    assertEquals(20000, Kumcat.results().size());
    Stats st = Kumcat.stats();
    assertEquals(20000, st.added + st.errors);
    assertTrue(rounds.get() > 0);
    assertTrue(maxSeen.get() > 0);
    assertEquals(st.added + 1, h.vault.size());  // the records and the correction
  }

  @Test
  void shutdownFromAnotherThreadWaitsForTheScanAndANewConfigurationWorks() throws Exception {
    Host h = Host.install(Host.tree(3000, 100));
    CountDownLatch started = new CountDownLatch(1);
    h.services.hook = url -> started.countDown();
    Thread stopper = new Thread(() -> {
      try {
        started.await();
        Kumcat.shutdown();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    });
    stopper.start();
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    stopper.join();
    assertTrue(e.getCode() == Kumcat.ERR_CANCELLED || e.getCode() == Kumcat.ERR_INVALID_ARG, e.getMessage());
    // Everything went with the shutdown: the parts too.
    e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_NO_IO, e.getCode());
    Host again = Host.install(Host.treeOf("a.mkv", "b.mkv"));
    Kumcat.scan("u2", "c2");
    assertEquals(2, again.vault.size());
    assertEquals(2, Kumcat.stats().added);
  }
}
