package org.talveros.kumcat;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** Texts cross as UTF-8 bytes both ways, whatever the plane of their characters. */
class TextTest {
  // An emoji, a character outside the Basic Multilingual Plane that is not an
  // emoji, a combining mark and CJK.
  static final String[] NAMES = {"Film 🎬 (2001).mkv", "𝔊𝔬𝔱𝔥𝔦𝔠 𐍈.mkv", "Cafe\u0301 東京.mkv"};

  @Test
  void namesReachTheServicesAndTheResultsUnchanged() {
    Host h = Host.install(Host.treeOf(NAMES));
    Kumcat.scan("user-🙂", "cfg");
    List<Result> results = Kumcat.results();
    assertEquals(NAMES.length, results.size());
    for (int i = 0; i < NAMES.length; i++) {
      Result r = results.get(i);
      assertEquals(NAMES[i], r.name());
      assertEquals("v/" + NAMES[i] + "_" + (100 + i), r.key());
      assertEquals(Kumcat.deriveKey("v/" + NAMES[i], 100 + i), r.key());
      assertEquals(Outcome.ADDED, r.outcome());
    }
    // The lookup carried each name's UTF-8 bytes, escaped: the emoji as its
    // four bytes, not as two encoded surrogates.
    List<String> lookups = new java.util.ArrayList<String>();
    for (String u : h.services.urls) {
      if (u.startsWith(Host.MATCHER + "/api/lookup")) lookups.add(Host.param(u, "id"));
    }
    assertEquals(java.util.Arrays.asList(NAMES), lookups);
    assertTrue(String.join(" ", h.services.urls).contains("%F0%9F%8E%AC"));
    // Every record went into the vault under the user's key, and reads back.
    for (String key : h.vault.snapshot().keySet()) assertTrue(key.startsWith("TALVEROS_IMediaKeyVault_user-🙂_"));
    String record = h.vault.get("TALVEROS_IMediaKeyVault_user-🙂_" + Kumcat.vaultKey(results.get(0).key()));
    assertTrue(record.contains("cfg"), record);
    assertEquals(NAMES.length, h.vault.size());
    assertTrue(Kumcat.resultJson().contains(NAMES[1]));
  }

  @Test
  void aRescanReadsTheRecordsBack() {
    Host.install(Host.treeOf(NAMES));
    Kumcat.scan("u", "cfg");
    Kumcat.scan("u", "cfg");
    for (Result r : Kumcat.results()) assertEquals(Outcome.UNCHANGED, r.outcome(), r.toString());
  }

  @Test
  void keysHashTheUtf16FormOfTheKey() {
    // The hash reads the key's UTF-16 form, so a non-BMP character counts as
    // two units: keys differing only there differ.
    assertTrue(Kumcat.vaultKey("a🎬").startsWith("MatchedIMDbId_"));
    assertTrue(!Kumcat.vaultKey("a🎬").equals(Kumcat.vaultKey("a🎭")));
    assertTrue(Kumcat.correctionKey("a🎬").startsWith("CorrectIMDbId_"));
    String longPath = new String(new char[3000]).replace('\0', 'é');
    assertEquals(longPath + "_7", Kumcat.deriveKey(longPath, 7));
  }
}
