package org.talveros.kumcat;

/**
 * The JNI entry points. Texts cross as UTF-8 byte arrays (never as JNI's
 * modified UTF-8). Every call that returns a library code throws
 * KumcatException instead of returning a failure.
 */
final class Native {
  private Native() {}

  static {
    // An absolute path in kumcat.jni.library (a desktop program or a test);
    // otherwise the library path, as an Android app packs it.
    String path = System.getProperty("kumcat.jni.library");
    if (path != null && !path.isEmpty()) {
      System.load(path);
    } else {
      System.loadLibrary("kumcat-jni");
    }
  }

  static native void setVault(Bridges.VaultBridge vault);
  static native void setTransport(Bridges.TransportBridge transport);
  static native void setLogger(Bridges.LoggerBridge logger);

  static native void setStorage(byte[] id, Bridges.StorageBridge storage);
  static native boolean cancelRequested(long address);
  static native long leftOut(int reason);

  static native void scan(byte[] userId, byte[] configId);
  static native void cancel();
  static native void shutdown();
  static native void setCorrection(byte[] itemKey, byte[] imdbId);
  static native void notifyScanComplete(byte[] userId, byte[] configId);

  static native void setBackend(byte[] id, byte[] configJson);
  static native void setMatcherHost(byte[] url);
  static native void setQueueCredential(byte[] secret);
  static native void setMaxDepth(int depth);
  static native void setIncludePaths(byte[][] paths);
  static native void setExcludePaths(byte[][] paths);
  static native void setVideoExtensions(byte[][] exts);
  static native void setAddNewOnly(boolean on);
  static native void setCorrectMode(boolean on);
  static native void setWalkRoot(byte[] root);
  static native void armWrites(boolean armed);
  static native void useFake();
  static native void fakeLoadTree(byte[] json);

  static native int lastCode();
  static native String lastError();
  static native long lastHttpCode();
  static native String lastUrl();
  static native String[] warnings();
  static native Result[] results();
  static native long[] stats();
  static native String resultJson();
  static native String deriveKey(byte[] path, long size);
  static native String vaultKey(byte[] itemKey);
  static native String correctionKey(byte[] itemKey);

  static native boolean tellsKind();
  static native boolean readsEpisodes();
  static native void setEpisodeReading(int mode);
  /** 1 with out = {season, episode}; 0 for none; a negative code for a bad mode. */
  static native int parseEpisode(byte[] name, int mode, int[] out);

  static native void fakeReset();
  static native void fakeSetMatcher(byte[] name, byte[] imdbId, int httpCode);
  static native void fakeSetTvShow(byte[] name, byte[] imdbId);
  static native void fakeSetIsMovie(byte[] imdbId, boolean isMovie);
  static native void fakeFailMatcher(byte[] fault);
  static native void fakeSetCorrections(byte[] json);
  static native void fakeSetIndexed(byte[] json);
  static native int fakeMatcherCalls();
  static native int fakeQueueCalls();
}
