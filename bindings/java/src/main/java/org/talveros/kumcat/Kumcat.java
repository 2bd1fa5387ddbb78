package org.talveros.kumcat;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The library, process-wide as it is. Every method may be called from any
 * thread. A scan runs on the caller's thread: call {@link #scan} off an app's
 * main thread. While a scan runs, the scan-safe methods (configuration,
 * diagnostics, results, keys, {@link #cancel}, {@link #setCorrection},
 * {@link #notifyScanComplete}) may be called from other threads and from the
 * host parts' callbacks; the methods marked "refused during a scan" then
 * throw a KumcatException with the text "refused while a scan is running".
 *
 * <p>Every failure is a {@link KumcatException} with the library's code and
 * message. Texts cross as UTF-8: a String with a lone surrogate, or with a
 * NUL character, is refused with an IllegalArgumentException.
 *
 * <p>The host parts installed here are held until they are replaced or until
 * {@link #shutdown}; a call already running keeps the part it started with.
 */
public final class Kumcat {
  private Kumcat() {}

  public static final int OK = 0;
  public static final int ERR_TRANSPORT = -1;
  public static final int ERR_HTTP = -2;
  public static final int ERR_MATCHER_DOWN = -3;
  public static final int ERR_NO_MATCH = -4;
  public static final int ERR_VAULT = -5;
  public static final int ERR_DEPTH = -6;
  public static final int ERR_CYCLE = -7;
  public static final int ERR_CANCELLED = -8;
  public static final int ERR_NOT_ARMED = -9;
  public static final int ERR_NO_IO = -10;
  public static final int ERR_NO_STORAGE = -11;
  public static final int ERR_NO_VAULT = -12;
  public static final int ERR_INVALID_ARG = -13;
  public static final int ERR_OOM = -14;

  // ---- Host parts (scan-safe) ----------------------------------------------

  /** Installs the vault (required before a scan). null is refused by the library. */
  public static void setVault(Vault vault) {
    Native.setVault(vault == null ? null : new Bridges.VaultBridge(vault));
  }

  /** Installs the transport; null removes it (requests then fail with ERR_NO_IO). */
  public static void setTransport(Transport transport) {
    Native.setTransport(transport == null ? null : new Bridges.TransportBridge(transport));
  }

  /** Installs the logger; null turns logging off. */
  public static void setLogger(Logger logger) {
    Native.setLogger(logger == null ? null : new Bridges.LoggerBridge(logger));
  }

  /**
   * Registers a storage under id (lower-case letters, digits and '-'; not
   * "fake"), replacing an earlier one of that id; null removes it. Name it
   * with {@link #setBackend} to scan it. Refused during a scan.
   */
  public static void setStorage(String id, Storage storage) {
    Native.setStorage(Utf8.encodeOrNull(id), storage == null ? null : new Bridges.StorageBridge(storage));
  }

  // ---- Scan ----------------------------------------------------------------

  /**
   * Runs one complete scan on the calling thread and returns when it has
   * ended. A completed scan returns normally, also when files ended
   * UNMATCHED or ERROR (see {@link #results}). Otherwise it throws a
   * KumcatException with the library's code: ERR_CANCELLED after
   * {@link #cancel}, the precondition codes, and so on. When a host part
   * threw, the scan ends at once with ERR_INVALID_ARG (ERR_OOM for an
   * OutOfMemoryError), "a host callback threw an exception: ...", and the
   * part's exception is the cause.
   */
  public static void scan(String userId, String configId) {
    Native.scan(Utf8.encodeOrNull(userId), Utf8.encodeOrNull(configId));
  }

  /**
   * Asks a running scan to stop; never waits. The request stays in force
   * until {@link #shutdown}: later scans end at once with ERR_CANCELLED.
   */
  public static void cancel() {
    Native.cancel();
  }

  /**
   * Returns the library to its freshly loaded state and releases every host
   * part installed here. From another thread while a scan runs, it cancels
   * that scan and waits for it to end.
   */
  public static void shutdown() {
    Native.shutdown();
  }

  /** Pins a file (by its result key) to an IMDb id for the last scan's user, through the vault. */
  public static void setCorrection(String itemKey, String imdbId) {
    Native.setCorrection(Utf8.encodeOrNull(itemKey), Utf8.encodeOrNull(imdbId));
  }

  /** Sends the scan-completed message (a completed scan sends it itself). */
  public static void notifyScanComplete(String userId, String configId) {
    Native.notifyScanComplete(Utf8.encodeOrNull(userId), Utf8.encodeOrNull(configId));
  }

  // ---- Configuration (scan-safe) -------------------------------------------

  /** Names the storage backend ("fake", or an id given to setStorage) and its JSON configuration (null: "{}"). */
  public static void setBackend(String id, String configJson) {
    Native.setBackend(Utf8.encodeOrNull(id), Utf8.encodeOrNull(configJson));
  }

  /** Base URL of the title matcher (https only). */
  public static void setMatcherHost(String url) {
    Native.setMatcherHost(Utf8.encodeOrNull(url));
  }

  /** Credential sent with the scan-completed message. */
  public static void setQueueCredential(String secret) {
    Native.setQueueCredential(Utf8.encodeOrNull(secret));
  }

  /** Deepest folder level the walk enters, 1..4096 (default 32). */
  public static void setMaxDepth(int depth) {
    Native.setMaxDepth(depth);
  }

  /** Include rules: with any, only the files under them are scanned. Empty clears. */
  public static void setIncludePaths(List<String> paths) {
    Native.setIncludePaths(Utf8.encodeAll(array(paths)));
  }

  /** Exclude rules; exclusion wins over inclusion. Empty clears. */
  public static void setExcludePaths(List<String> paths) {
    Native.setExcludePaths(Utf8.encodeAll(array(paths)));
  }

  /** Video extensions with their dot (".mkv"); empty restores the built-in list. */
  public static void setVideoExtensions(List<String> exts) {
    Native.setVideoExtensions(Utf8.encodeAll(array(exts)));
  }

  /** Add-new-only mode: skip files the media-index service already lists. */
  public static void setAddNewOnly(boolean on) {
    Native.setAddNewOnly(on);
  }

  /** Correction mode: scan only files that have a manual correction. */
  public static void setCorrectMode(boolean on) {
    Native.setCorrectMode(on);
  }

  /** Folder where the walk starts ("" means "/"). */
  public static void setWalkRoot(String root) {
    Native.setWalkRoot(Utf8.encodeOrNull(root));
  }

  /** Allows or forbids writes into the vault and the queue. */
  public static void armWrites(boolean armed) {
    Native.armWrites(armed);
  }

  public static final int EPISODES_FIXED = 0;
  public static final int EPISODES_WIDE = 1;

  /**
   * How a scan reads season and episode numbers from a series file's name:
   * EPISODES_FIXED (the default) or EPISODES_WIDE. Refused during a scan.
   * UnsupportedOperationException when the library build has no such
   * setting (see {@link #readsEpisodes}).
   */
  public static void setEpisodeReading(int mode) {
    if (!Native.readsEpisodes()) throw new UnsupportedOperationException("this library has no episode reading");
    Native.setEpisodeReading(mode);
  }

  /**
   * Season and episode of a file name with the given reading, as a scan
   * would read them, or null when the name holds none. Scan-safe.
   * IllegalArgumentException for a mode that is neither reading.
   */
  public static Episode parseEpisode(String name, int mode) {
    if (!Native.readsEpisodes()) throw new UnsupportedOperationException("this library has no episode reading");
    int[] out = new int[2];
    int rc = Native.parseEpisode(Utf8.encodeOrNull(name), mode, out);
    if (rc < 0) throw new IllegalArgumentException("episode reading must be EPISODES_FIXED or EPISODES_WIDE (got " + mode + ")");
    return rc == 1 ? new Episode(out[0], out[1]) : null;
  }

  /** Whether the library in use tells movies from series in its results (else every kind is UNKNOWN). */
  public static boolean tellsKind() {
    return Native.tellsKind();
  }

  /** Whether the library in use has the episode readings of {@link #setEpisodeReading}. */
  public static boolean readsEpisodes() {
    return Native.readsEpisodes();
  }

  // ---- Simulated services and storage (refused during a scan) ---------------

  /** Selects the built-in simulated services as the transport and registers the storage "fake". */
  public static void useFake() {
    Native.useFake();
  }

  /** Loads the folder tree (JSON) that the storage "fake" serves. */
  public static void fakeLoadTree(String json) {
    Native.fakeLoadTree(Utf8.encodeOrNull(json));
  }

  // ---- Diagnostics and results (scan-safe) ---------------------------------

  /** Result code of the last scan whose walk ran (OK before any). */
  public static int lastCode() {
    return Native.lastCode();
  }

  /** Text of the most recent error of any call on any thread, or "". */
  public static String lastError() {
    return Native.lastError();
  }

  /** HTTP status of the last request (0 before any). */
  public static long lastHttpCode() {
    return Native.lastHttpCode();
  }

  /** URL of the last request with its credentials masked, or "". */
  public static String lastUrl() {
    return Native.lastUrl();
  }

  /** Every warning since load or the last shutdown, oldest first. */
  public static List<String> warnings() {
    return Collections.unmodifiableList(Arrays.asList(Native.warnings()));
  }

  /** The per-file results of the last scan (of the running one so far). */
  public static List<Result> results() {
    return Collections.unmodifiableList(Arrays.asList(Native.results()));
  }

  /** Names of the results that ended UNMATCHED, in result order. */
  public static List<String> unmatchedNames() {
    List<String> out = new ArrayList<String>();
    for (Result r : Native.results()) {
      if (r.outcome() == Outcome.UNMATCHED) out.add(r.name());
    }
    return Collections.unmodifiableList(out);
  }

  public static final int LEFT_OUT_ALL = 0;
  public static final int LEFT_OUT_REJECTED = 1;
  public static final int LEFT_OUT_UNREADABLE = 2;
  public static final int LEFT_OUT_CYCLE = 3;
  public static final int LEFT_OUT_PATH_TOO_LONG = 4;
  public static final int LEFT_OUT_DEPTH = 5;
  public static final int LEFT_OUT_EMPTY = 6;

  /**
   * What the last scan (the running one so far) left out, by reason:
   * LEFT_OUT_ALL adds up REJECTED to DEPTH, the entries and folders it could
   * not see; EMPTY counts empty files left out by rule.
   */
  public static long leftOut(int reason) {
    return Native.leftOut(reason);
  }

  /** The counters of the last walk. */
  public static Stats stats() {
    return new Stats(Native.stats());
  }

  /** Results, counters and warnings as one JSON document ("" when it cannot be built). */
  public static String resultJson() {
    return Native.resultJson();
  }

  // ---- Keys (scan-safe) ------------------------------------------------------

  /** Item key "path_size" of a path. */
  public static String deriveKey(String path, long size) {
    return Native.deriveKey(Utf8.encodeOrNull(path), size);
  }

  /** Record key suffix "MatchedIMDbId_hash" of an item key. */
  public static String vaultKey(String itemKey) {
    return Native.vaultKey(Utf8.encodeOrNull(itemKey));
  }

  /** Correction key suffix "CorrectIMDbId_hash" of an item key. */
  public static String correctionKey(String itemKey) {
    return Native.correctionKey(Utf8.encodeOrNull(itemKey));
  }

  private static String[] array(List<String> list) {
    return list == null ? null : list.toArray(new String[0]);
  }
}
