package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Storages written in Java: pages, cursors, the rules of each result, and the real-folder storage. */
class StorageTest {
  @TempDir File tmp;

  /** The fixture's services and vault over a storage registered as "mine". */
  static Host over(Storage s) {
    Host h = Host.install(Host.treeOf());
    Kumcat.setStorage("mine", s);
    Kumcat.setBackend("mine", null);
    return h;
  }

  /** A storage of one folder "/" holding the given entries, served in pages. */
  static class ListStorage implements Storage {
    final List<Entry> entries;
    final AtomicInteger lists = new AtomicInteger();
    final AtomicInteger opens = new AtomicInteger();
    final AtomicInteger closes = new AtomicInteger();
    int pageLimit = Integer.MAX_VALUE;

    ListStorage(List<Entry> entries) {
      this.entries = entries;
    }

    @Override
    public boolean open(String configJson) {
      opens.incrementAndGet();
      return true;
    }

    @Override
    public void close() {
      closes.incrementAndGet();
    }

    @Override
    public Page list(String path, String cursor, int cap, Cancel cancel) {
      lists.incrementAndGet();
      if (!path.equals("/")) return Page.of(Collections.<Entry>emptyList(), null);
      int at = cursor == null ? 0 : Integer.parseInt(cursor.substring(1));
      int end = Math.min(entries.size(), at + Math.min(cap, pageLimit));
      return Page.of(entries.subList(at, end), end < entries.size() ? "@" + end : null);
    }
  }

  static byte[] bytes(int... b) {
    byte[] out = new byte[b.length];
    for (int i = 0; i < b.length; i++) out[i] = (byte) b[i];
    return out;
  }

  @Test
  void pagesOfEverySizeAndNamesAsRawBytes() {
    List<Storage.Entry> entries = new ArrayList<Storage.Entry>();
    for (int i = 0; i < 700; i++) entries.add(Storage.Entry.file("m" + i + ".mkv", 10 + i, 1600000000000L));
    // A name that is not UTF-8 (0xFF) crosses as its bytes and is rejected
    // by the library with a warning; a non-BMP name crosses whole.
    entries.add(new Storage.Entry(bytes('b', 'a', 'd', 0xff, '.', 'm', 'k', 'v'), false, 5, -1, null, 0, null));
    entries.add(Storage.Entry.file("\ud83c\udfac.mkv", 7, -1));
    entries.add(new Storage.Entry("titled.bin".getBytes(), false, 9, -1, "Heat", 1995, null));
    entries.add(new Storage.Entry("withid.mkv".getBytes(), false, 9, -1, null, 0, "id-42"));
    for (int limit : new int[] {1, 2, 256}) {
      ListStorage s = new ListStorage(entries);
      s.pageLimit = limit;
      Host h = over(s);
      Kumcat.scan("u", "c");
      assertEquals(703, Kumcat.results().size(), "page limit " + limit);
      assertEquals(1, Kumcat.leftOut(Kumcat.LEFT_OUT_REJECTED));
      assertEquals(1, Kumcat.leftOut(Kumcat.LEFT_OUT_ALL));
      assertTrue(Kumcat.warnings().get(0).startsWith("rejected entry \"bad\\xFF.mkv\" in /"), Kumcat.warnings().get(0));
      assertEquals(1, s.opens.get());
      assertEquals(1, s.closes.get());
      assertTrue(s.lists.get() >= (704 + limit - 1) / limit, "lists " + s.lists.get());
      List<String> keys = new ArrayList<String>();
      for (Result r : Kumcat.results()) keys.add(r.key());
      assertTrue(keys.contains("\ud83c\udfac.mkv_7"));
      assertTrue(keys.contains("id-42"));
      assertTrue(h.services.urls.stream().anyMatch(u -> u.contains("id=Heat%201995")), "title and year looked up");
    }
  }

  @Test
  void unreadableFolderIsSkippedAndCounted() {
    Storage s = (path, cursor, cap, cancel) -> {
      if (path.equals("/")) return Storage.Page.of(Arrays.asList(Storage.Entry.folder("bad"),
          Storage.Entry.folder("good")), null);
      if (path.equals("/bad")) return Storage.Page.unreadable();
      return Storage.Page.of(Arrays.asList(Storage.Entry.file("x.mkv", 3, -1)), null);
    };
    over(s);
    Kumcat.scan("u", "c");
    assertEquals(1, Kumcat.results().size());
    assertEquals(1, Kumcat.leftOut(Kumcat.LEFT_OUT_UNREADABLE));
    assertTrue(Kumcat.warnings().contains("unreadable folder skipped: /bad"), Kumcat.warnings().toString());
  }

  @Test
  void storageFailures() {
    // More entries than the page holds: a storage failure, nothing taken.
    List<Storage.Entry> many = new ArrayList<Storage.Entry>();
    for (int i = 0; i < 300; i++) many.add(Storage.Entry.file("f" + i + ".mkv", 1, -1));
    over((path, cursor, cap, cancel) -> Storage.Page.of(many, null));
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_NO_STORAGE, e.getCode());
    assertEquals("no storage backend installed", e.getMessage());
    assertEquals(0, Kumcat.results().size());

    // A cursor that never moves.
    over((path, cursor, cap, cancel) -> Storage.Page.of(Collections.<Storage.Entry>emptyList(), "same"));
    e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_NO_STORAGE, e.getCode());

    // An open that fails.
    over(new Storage() {
      @Override
      public boolean open(String configJson) {
        return false;
      }

      @Override
      public Page list(String path, String cursor, int cap, Cancel cancel) {
        throw new AssertionError("listed after a failed open");
      }
    });
    e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_NO_STORAGE, e.getCode());
    assertEquals("kuffa_open(mine) failed: storage 'mine' open failed (1)", e.getMessage());

    // Ids the library refuses.
    e = assertThrows(KumcatException.class, () -> Kumcat.setStorage("fake", new ListStorage(many)));
    assertEquals("storage id \"fake\" is the simulated tree's", e.getMessage());
    e = assertThrows(KumcatException.class, () -> Kumcat.setStorage("Upper", new ListStorage(many)));
    assertEquals("storage id must match [a-z0-9][a-z0-9-]{0,31}", e.getMessage());
  }

  @Test
  void exceptionsOfEveryStorageCall() {
    IllegalStateException boom = new IllegalStateException("list broke");
    ListStorage closing = new ListStorage(Arrays.asList(Storage.Entry.file("a.mkv", 1, -1))) {
      @Override
      public void close() {
        super.close();
        throw boom;
      }
    };
    for (Storage s : new Storage[] {(path, cursor, cap, cancel) -> {
      throw boom;
    }, closing}) {
      over(s);
      KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
      assertEquals(Kumcat.ERR_INVALID_ARG, e.getCode());
      assertEquals("a host callback threw an exception: java.lang.IllegalStateException: list broke", e.getMessage());
      assertSame(boom, e.getCause());
    }
    assertEquals(1, closing.closes.get());
  }

  @Test
  void cancelWhileAListingWaitsForIt() throws Exception {
    AtomicInteger polls = new AtomicInteger();
    over((path, cursor, cap, cancel) -> {
      while (!cancel.requested()) {
        if (polls.incrementAndGet() == 10) new Thread(Kumcat::cancel).start();
        Thread.yield();
      }
      return Storage.Page.of(Arrays.asList(Storage.Entry.file("late.mkv", 1, -1)), null);
    });
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_CANCELLED, e.getCode());
    assertEquals(0, Kumcat.results().size());
  }

  @Test
  void refusedDuringAScanAndRemovedAtShutdown() throws InterruptedException {
    List<KumcatException> refused = new ArrayList<KumcatException>();
    ListStorage s = new ListStorage(Arrays.asList(Storage.Entry.file("a.mkv", 1, -1))) {
      @Override
      public Page list(String path, String cursor, int cap, Cancel cancel) {
        refused.add(assertThrows(KumcatException.class, () -> Kumcat.setStorage("mine", null)));
        return super.list(path, cursor, cap, cancel);
      }
    };
    over(s);
    Kumcat.scan("u", "c");
    assertEquals("refused while a scan is running", refused.get(0).getMessage());
    assertEquals(1, Kumcat.results().size());

    WeakReference<Storage> ref = new WeakReference<Storage>(s);
    s = null;
    Kumcat.shutdown();
    for (int i = 0; i < 50 && ref.get() != null; i++) {
      System.gc();
      Thread.sleep(20);
    }
    assertEquals(null, ref.get(), "the storage's global reference went with the shutdown");
    Host.install(Host.treeOf());
    Kumcat.setBackend("mine", null);
    KumcatException e = assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(Kumcat.ERR_NO_STORAGE, e.getCode());
  }

  @Test
  void shutdownFromInsideTheStoragesOwnListing() {
    ListStorage s = new ListStorage(Arrays.asList(Storage.Entry.folder("d"), Storage.Entry.file("a.mkv", 1, -1))) {
      @Override
      public Page list(String path, String cursor, int cap, Cancel cancel) {
        if (path.equals("/d")) Kumcat.shutdown();
        return super.list(path, cursor, cap, cancel);
      }
    };
    over(s);
    assertThrows(KumcatException.class, () -> Kumcat.scan("u", "c"));
    assertEquals(1, s.closes.get(), "closed once, after the shutdown, through a context still alive");
  }

  // ---- The real-folder storage ----------------------------------------------------

  private File file(String rel, long size) throws IOException {
    File f = new File(tmp, rel);
    f.getParentFile().mkdirs();
    try (RandomAccessFile r = new RandomAccessFile(f, "rw")) {
      r.setLength(size);
    }
    return f;
  }

  @Test
  void realFolderWithItsRules() throws IOException {
    file("Movies/The.Matrix.1999.mkv", 100);
    file("Movies/.partial.mkv", 100);
    file(".thumbnails/t.mkv", 100);
    file("Private/.nomedia", 0);
    file("Private/home.mkv", 100);
    file("Movies/empty.mkv", 0);
    for (int i = 0; i < 600; i++) file("Big/ep" + i + ".mkv", 1 + i);
    Files.createSymbolicLink(new File(tmp, "Movies/again").toPath(), tmp.toPath());
    File unreadable = new File(tmp, "Locked");
    unreadable.mkdirs();

    FileStorage fs = new FileStorage(tmp);
    over(fs);
    Kumcat.scan("u", "c");
    TreeSet<String> keys = new TreeSet<String>();
    for (Result r : Kumcat.results()) keys.add(r.key());
    assertEquals(601, keys.size(), keys.toString());
    assertTrue(keys.contains("Movies/The.Matrix.1999.mkv_100"));
    assertTrue(keys.contains("Big/ep599.mkv_600"));
    assertEquals(2, fs.hiddenLeftOut());
    assertEquals(1, fs.nomediaLeftOut());
    assertEquals(1, fs.loopsLeftOut());
    assertEquals(1, Kumcat.leftOut(Kumcat.LEFT_OUT_EMPTY));

    FileStorage all = new FileStorage(tmp, true);
    over(all);
    Kumcat.scan("u", "c");
    keys.clear();
    for (Result r : Kumcat.results()) keys.add(r.key());
    assertTrue(keys.contains("Private/home.mkv_100"));
    assertTrue(keys.contains("Movies/.partial.mkv_100"));
    assertTrue(keys.contains(".thumbnails/t.mkv_100"));
    assertEquals(604, keys.size());
  }

  @Test
  void aFolderThatCannotBeListedIsUnreadable() {
    FileStorage fs = new FileStorage(tmp);
    Storage.Page p = fs.list("/missing", null, 10, () -> false);
    assertTrue(p.isUnreadable());
    assertTrue(fs.list("/", "9:1", 10, () -> false).isUnreadable(), "a cursor of no listing");
  }
}
