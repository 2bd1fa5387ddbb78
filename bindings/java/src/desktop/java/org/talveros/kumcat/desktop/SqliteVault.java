package org.talveros.kumcat.desktop;

import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.List;
import org.talveros.kumcat.Vault;

/**
 * A vault in one SQLite file over JDBC, for desktop programs. Every set is
 * its own transaction in write-ahead-log mode: a crash keeps every record
 * whole, and a power loss can lose at most the last writes, never corrupt
 * one. Calls are serialised, so one vault may serve a scan and a correction
 * on another thread at once. A read that fails throws (the scan ends, with
 * the SQLException as the cause); a write that fails returns false (the
 * file's outcome is ERROR and the scan goes on).
 */
public final class SqliteVault implements Vault, AutoCloseable {
  private final Connection db;
  private final PreparedStatement get;
  private final PreparedStatement set;
  private final PreparedStatement search;

  public SqliteVault(String path) throws SQLException {
    db = DriverManager.getConnection("jdbc:sqlite:" + path);
    try (Statement s = db.createStatement()) {
      s.execute("PRAGMA journal_mode=WAL");
      s.execute("PRAGMA synchronous=NORMAL");
      s.execute("PRAGMA busy_timeout=5000");
      s.execute("CREATE TABLE IF NOT EXISTS vault (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID");
    }
    get = db.prepareStatement("SELECT value FROM vault WHERE key = ?");
    set = db.prepareStatement("INSERT INTO vault (key, value) VALUES (?, ?) "
        + "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    search = db.prepareStatement("SELECT key FROM vault WHERE substr(key, 1, ?) = ? ORDER BY key");
  }

  @Override
  public synchronized String get(String key) {
    try {
      get.setString(1, key);
      try (ResultSet r = get.executeQuery()) {
        return r.next() ? r.getString(1) : null;
      }
    } catch (SQLException e) {
      throw new IllegalStateException("vault read failed: " + e.getMessage(), e);
    }
  }

  @Override
  public synchronized boolean set(String key, String value) {
    try {
      set.setString(1, key);
      set.setString(2, value);
      set.executeUpdate();
      return true;
    } catch (SQLException e) {
      return false;
    }
  }

  @Override
  public synchronized List<String> keysWithPrefix(String prefix) {
    List<String> out = new ArrayList<String>();
    try {
      search.setInt(1, prefix.length());
      search.setString(2, prefix);
      try (ResultSet r = search.executeQuery()) {
        while (r.next()) out.add(r.getString(1));
      }
    } catch (SQLException e) {
      throw new IllegalStateException("vault search failed: " + e.getMessage(), e);
    }
    return out;
  }

  /** Number of stored keys. */
  public synchronized long size() throws SQLException {
    try (Statement s = db.createStatement(); ResultSet r = s.executeQuery("SELECT count(*) FROM vault")) {
      return r.next() ? r.getLong(1) : 0;
    }
  }

  @Override
  public synchronized void close() throws SQLException {
    get.close();
    set.close();
    search.close();
    db.close();
  }
}
