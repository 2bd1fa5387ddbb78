package org.talveros.kumcat;

/** Receives the library's log lines (plain text, no newline). */
public interface Logger {
  void log(String line);
}
