package org.talveros.kumcat;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A storage over a real folder through java.io.File, listed page by page.
 * As a media scanner on the devices this library is for does, a folder
 * holding a ".nomedia" file is not entered and names beginning with "." are
 * left out, unless the storage is made with hidden true. A folder that
 * cannot be listed is reported unreadable (the scan skips it and counts it),
 * and a link to a folder that holds it (a loop) is left out. Names are those
 * java.io.File gives, in sorted order; sizes and modification times come
 * with every file.
 *
 * <p>java.io.File lists a folder whole: the first page of a folder reads its
 * names once and later pages serve them from memory, so a scan holds the
 * names of the folders on its current path, no more.
 */
public final class FileStorage implements Storage {
  private final File root;
  private final boolean hidden;
  // Listings in progress by folder path, each dropped at its last page.
  private final Map<String, Listing> open = new HashMap<String, Listing>();
  private int serial;
  private long hiddenLeftOut;
  private long nomediaLeftOut;
  private long loopsLeftOut;

  private static final class Listing {
    final int serial;
    final String[] names;

    Listing(int serial, String[] names) {
      this.serial = serial;
      this.names = names;
    }
  }

  public FileStorage(File root, boolean hidden) {
    this.root = root;
    this.hidden = hidden;
  }

  public FileStorage(File root) {
    this(root, false);
  }

  @Override
  public synchronized boolean open(String configJson) {
    open.clear();
    hiddenLeftOut = nomediaLeftOut = loopsLeftOut = 0;
    return root.isDirectory();
  }

  @Override
  public synchronized void close() {
    open.clear();
  }

  /** Names beginning with "." left out by the last scan. */
  public synchronized long hiddenLeftOut() {
    return hiddenLeftOut;
  }

  /** Folders holding a ".nomedia" file left out by the last scan. */
  public synchronized long nomediaLeftOut() {
    return nomediaLeftOut;
  }

  /** Links to a folder that holds them, left out by the last scan. */
  public synchronized long loopsLeftOut() {
    return loopsLeftOut;
  }

  @Override
  public synchronized Page list(String path, String cursor, int cap, Cancel cancel) {
    File dir = path.equals("/") ? root : new File(root, path);
    Listing l;
    int at = 0;
    if (cursor == null) {
      String[] names = dir.list();
      if (names == null) return Page.unreadable();
      Arrays.sort(names);
      l = new Listing(++serial, names);
    } else {
      l = open.get(path);
      int colon = cursor.indexOf(':');
      if (l == null || colon < 0 || !cursor.substring(0, colon).equals(Integer.toString(l.serial))) {
        return Page.unreadable();  // the folder's listing is gone: it cannot be read on
      }
      at = Integer.parseInt(cursor.substring(colon + 1));
    }
    List<Entry> entries = new ArrayList<Entry>(Math.min(cap, l.names.length - at));
    while (at < l.names.length && entries.size() < cap && !cancel.requested()) {
      Entry e = entry(dir, l.names[at++]);
      if (e != null) entries.add(e);
    }
    if (at < l.names.length) {
      open.put(path, l);
      return Page.of(entries, l.serial + ":" + at);
    }
    open.remove(path);
    return Page.of(entries, null);
  }

  private Entry entry(File dir, String name) {
    if (!hidden && name.startsWith(".")) {
      hiddenLeftOut++;
      return null;
    }
    File f = new File(dir, name);
    if (f.isDirectory()) {
      if (!hidden && new File(f, ".nomedia").exists()) {
        nomediaLeftOut++;
        return null;
      }
      if (loops(dir, f)) {
        loopsLeftOut++;
        return null;
      }
      return Entry.folder(name);
    }
    if (!f.isFile()) return null;  // a device, a socket, a pipe or a broken link
    long modified = f.lastModified();
    return Entry.file(name, f.length(), modified > 0 ? modified : -1);
  }

  // A folder reached through a link to the folder being listed or one that
  // holds it would be entered for ever.
  private static boolean loops(File dir, File f) {
    try {
      String target = f.getCanonicalPath();
      if (target.equals(new File(f.getParentFile(), f.getName()).getAbsolutePath())) return false;
      String here = dir.getCanonicalPath();
      return here.equals(target) || here.startsWith(target.endsWith(File.separator) ? target : target + File.separator);
    } catch (IOException e) {
      return true;
    }
  }
}
