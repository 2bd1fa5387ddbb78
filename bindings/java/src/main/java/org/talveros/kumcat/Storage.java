package org.talveros.kumcat;

import java.nio.charset.StandardCharsets;
import java.util.Collections;
import java.util.List;

/**
 * A folder tree the host lists page by page (the app's own folders),
 * registered with {@link Kumcat#setStorage} and chosen with
 * {@link Kumcat#setBackend}. A scan calls, on its own thread: open once,
 * list once per page, close once (after a successful open, however the scan
 * ends). An exception thrown by any method ends the scan (see
 * {@link Kumcat#scan}).
 */
public interface Storage {
  /** Opens the storage with the backend's JSON configuration ("{}" when none); false fails the scan. */
  default boolean open(String configJson) {
    return true;
  }

  /**
   * One page of the folder at path ("/" or the walk root, then the folder's
   * path, '/' and a subfolder's name): at most cap entries. cursor is null
   * for the first page of a folder, else the previous page's next cursor.
   * A long listing may return early when cancel reads true.
   */
  Page list(String path, String cursor, int cap, Cancel cancel);

  default void close() {}

  /** Whether the scan has been asked to stop; valid only during the list call it was given to. */
  interface Cancel {
    boolean requested();
  }

  /** One page of a listing. Immutable. */
  final class Page {
    private static final Page UNREADABLE = new Page(Collections.<Entry>emptyList(), null, true);

    final List<Entry> entries;
    final String nextCursor;
    final boolean unreadable;

    private Page(List<Entry> entries, String nextCursor, boolean unreadable) {
      this.entries = entries;
      this.nextCursor = nextCursor;
      this.unreadable = unreadable;
    }

    /**
     * A page of entries; nextCursor null when it is the folder's last, else a
     * non-empty text, different from the cursor the page was asked with.
     */
    public static Page of(List<Entry> entries, String nextCursor) {
      return new Page(Collections.unmodifiableList(entries), nextCursor, false);
    }

    /** This folder cannot be read: the scan skips it with a warning, counts it and goes on. */
    public static Page unreadable() {
      return UNREADABLE;
    }

    public List<Entry> entries() {
      return entries;
    }

    public String nextCursor() {
      return nextCursor;
    }

    public boolean isUnreadable() {
      return unreadable;
    }
  }

  /**
   * One entry of a page. The name is kept as bytes: a storage may hand over
   * a name that is not UTF-8, which the scan leaves out with a warning.
   * Immutable (the arrays are not copied: do not change them).
   */
  final class Entry {
    final byte[] name;
    final boolean folder;
    final long size;
    final long mtimeMs;
    final String title;
    final int year;
    final String backendId;

    /** size, mtimeMs: -1 when unknown; title, backendId: null when none; year: 0 when none. */
    public Entry(byte[] name, boolean folder, long size, long mtimeMs, String title, int year, String backendId) {
      this.name = name;
      this.folder = folder;
      this.size = size;
      this.mtimeMs = mtimeMs;
      this.title = title;
      this.year = year;
      this.backendId = backendId;
    }

    public static Entry file(String name, long size, long mtimeMs) {
      return new Entry(name.getBytes(StandardCharsets.UTF_8), false, size, mtimeMs, null, 0, null);
    }

    public static Entry folder(String name) {
      return new Entry(name.getBytes(StandardCharsets.UTF_8), true, -1, -1, null, 0, null);
    }

    public byte[] name() {
      return name;
    }

    public boolean isFolder() {
      return folder;
    }

    public long size() {
      return size;
    }

    public long mtimeMs() {
      return mtimeMs;
    }

    public String title() {
      return title;
    }

    public int year() {
      return year;
    }

    public String backendId() {
      return backendId;
    }
  }
}
