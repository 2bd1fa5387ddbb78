/*
 * Turns a finished scan into output, either a text summary for a reader or one JSON document. Both
 * forms pull their file rows from the library through Results, one at a time, and take nearly all
 * totals ready-made from Summary, so the scan's results must still be held and pruning must be
 * over before either runs. Write errors are not checked here; finish_output looks at the stream
 * afterwards.
 */
#include "report.h"

#include <kumcat.h>

#include "util.h"

namespace kscan {

// A negative count from the library becomes 0, so the loops and the printed figure need no check
// of their own.
int32_t Results::count() const {
  int32_t n = kumcat_result_count();
  return n > 0 ? n : 0;
}

// Builds the row afresh on each call. An added or updated file whose key is in the not-stored set
// is shown as an error; make_summary moves the same files between its counters, and the two tests
// must stay in step or rows and totals disagree.
FileRow Results::row(int32_t i) const {
  FileRow r;
  r.key = kumcat_result_key(i);
  r.name = kumcat_result_path(i);
  r.imdb = kumcat_result_imdb_id(i);
  r.outcome = kumcat_result_outcome(i);
  r.season = kumcat_result_season(i);
  r.episode = kumcat_result_episode(i);
  r.path = path_of_key(r.key, *facts_);
  // A record lost with its group was never stored.
  if ((r.outcome == KUMCAT_OUTCOME_ADDED || r.outcome == KUMCAT_OUTCOME_UPDATED) && not_stored_->count(r.key))
    r.outcome = KUMCAT_OUTCOME_ERROR;
  return r;
}

// The names are indexed by outcome code, so their order must follow codes 1 to 5; 0, 6 or a
// negative code gives "?".
const char* outcome_name(int32_t outcome) {
  static const char* const kNames[] = {"?", "ADDED", "UPDATED", "UNCHANGED", "UNMATCHED", "ERROR"};
  return outcome >= 1 && outcome <= 5 ? kNames[outcome] : kNames[0];
}

void print_summary(FILE* out, const Summary& s, const Results& results, bool list,
                   const std::vector<std::string>& not_stored_keys) {
  // Written without printable, because make_summary has already passed the user and config id
  // through it.
  fprintf(out, "%s\n", s.headline.c_str());
  struct Row {
    const char* name;
    long long v;
    bool shown;
  };
  // The last member decides whether a row appears. A negative pruned count means there is no
  // figure to show, while 0 is printed.
  const Row rows[] = {
      {"added", s.added, true},          {"updated", s.updated, true},
      {"unchanged", s.unchanged, true},  {"unmatched", s.unmatched, true},
      {"errors", s.errors, true},        {"not stored", s.not_stored, s.not_stored > 0},
      {"left out", s.left_out, s.left_out > 0}, {"walked", s.walked, true},
      {"depth", s.depth, true},          {"cached", s.cached, s.real_services},
      {"pruned", s.pruned, s.pruned >= 0},
  };
  for (const Row& r : rows)
    if (r.shown) fprintf(out, "  %-10s %10lld\n", r.name, r.v);
  if (s.left_out > 0) {
    fprintf(out, "left out (%lld):\n", s.left_out);
    for (const LeftOutReason& r : s.left_out_by)
      if (r.count > 0) fprintf(out, "  %-24s %8lld%s\n", r.label, r.count, r.unseen ? "  (not seen)" : "");
  }

  const int32_t count = results.count();
  std::vector<std::string> unmatched;
  long long unmatched_total = 0;
  if (list) fprintf(out, "files (%d):\n", count);
  for (int32_t i = 0; i < count; i++) {
    FileRow r = results.row(i);
    if (list) {
      char se[32] = "";
      // Season 1, episode 2 gives S01E02; if either number is negative the column shows "-".
      if (r.season >= 0 && r.episode >= 0) snprintf(se, sizeof se, "S%02dE%02d", r.season, r.episode);
      fprintf(out, "  %-9s  %-10s  %-8s  %s\n", outcome_name(r.outcome), r.imdb.empty() ? "-" : printable(r.imdb).c_str(),
              se[0] ? se : "-", printable(r.key).c_str());
    }
    if (r.outcome == KUMCAT_OUTCOME_UNMATCHED) {
      // Without --list the paths stop at kUnmatchedShown while the total goes on counting: 5 files
      // beyond the limit end in "and 5 more". With --list every path is kept and that line never
      // appears.
      if (list || unmatched_total < kUnmatchedShown) unmatched.push_back(r.path);
      unmatched_total++;
    }
  }
  if (unmatched_total > 0) {
    fprintf(out, "unmatched files (%lld):\n", unmatched_total);
    for (const std::string& p : unmatched) fprintf(out, "  %s\n", printable(p).c_str());
    if (unmatched_total > static_cast<long long>(unmatched.size()))
      fprintf(out, "  and %lld more (--list shows them all)\n",
              unmatched_total - static_cast<long long>(unmatched.size()));
  }
  if (!not_stored_keys.empty()) {
    fprintf(out, "files not stored (%zu):\n", not_stored_keys.size());
    for (const std::string& k : not_stored_keys) fprintf(out, "  %s\n", printable(k).c_str());
  }
  if (s.would_prune >= 0) {
    fprintf(out, "records --prune would remove (%lld):\n", s.would_prune);
    for (const PruneRow& r : s.prunable)
      fprintf(out, "  %s  (%s)\n", printable(r.key).c_str(), printable(r.record_key).c_str());
  }
}

// The document is written piece by piece with its commas placed by hand, so a new member must keep
// the separators right. Free text goes through json_quote, which adds the quotes; the status,
// reason keys and outcome names are written raw and must need no escaping.
void print_json(FILE* out, const Summary& s, const Results& results, const std::vector<std::string>& not_stored_keys,
                const std::vector<std::string>& warnings, const std::string& library_doc) {
  fprintf(out, "{\"formatVersion\":1,\"summary\":{\"status\":\"%s\",\"exitStatus\":%d,\"user\":%s,\"configId\":%s,",
          s.status, s.exit_status, json_quote(s.user).c_str(), json_quote(s.config_id).c_str());
  fprintf(out,
          "\"added\":%lld,\"updated\":%lld,\"unchanged\":%lld,\"unmatched\":%lld,\"errors\":%lld,"
          "\"notStored\":%lld,\"leftOut\":%lld,\"walked\":%lld,\"depth\":%lld,\"cachedAnswers\":%lld,",
          s.added, s.updated, s.unchanged, s.unmatched, s.errors, s.not_stored, s.left_out, s.walked, s.depth,
          s.cached);
  fputs("\"leftOutReasons\":{", out);
  long long unseen = 0;
  for (size_t i = 0; i < s.left_out_by.size(); i++) {
    fprintf(out, "%s\"%s\":%lld", i ? "," : "", s.left_out_by[i].key, s.left_out_by[i].count);
    if (s.left_out_by[i].unseen) unseen += s.left_out_by[i].count;
  }
  fprintf(out, "},\"leftOutUnseen\":%lld,", unseen);
  // Null marks a run with no figure, as distinct from a prune that found nothing, which gives 0.
  if (s.pruned >= 0)
    fprintf(out, "\"pruned\":%lld,", s.pruned);
  else
    fputs("\"pruned\":null,", out);
  // Both branches also close the summary object, so further summary members belong above this
  // point.
  if (s.would_prune >= 0)
    fprintf(out, "\"wouldPrune\":%lld},", s.would_prune);
  else
    fputs("\"wouldPrune\":null},", out);

  fputs("\"files\":[", out);
  const int32_t count = results.count();
  for (int32_t i = 0; i < count; i++) {
    FileRow r = results.row(i);
    fprintf(out, "%s{\"path\":%s,\"name\":%s,\"key\":%s,\"outcome\":%d,\"outcomeName\":\"%s\",\"imdbId\":%s",
            i ? "," : "", json_quote(r.path).c_str(), json_quote(r.name).c_str(), json_quote(r.key).c_str(),
            r.outcome, outcome_name(r.outcome), json_quote(r.imdb).c_str());
    // A negative season or episode is left out of the object, each independently of the other.
    if (r.season >= 0) fprintf(out, ",\"season\":%d", r.season);
    if (r.episode >= 0) fprintf(out, ",\"episode\":%d", r.episode);
    fputc('}', out);
  }
  fputs("],\"notStored\":[", out);
  for (size_t i = 0; i < not_stored_keys.size(); i++)
    fprintf(out, "%s%s", i ? "," : "", json_quote(not_stored_keys[i]).c_str());
  fputs("],\"emptyFiles\":[", out);
  for (size_t i = 0; i < s.empty_files.size(); i++)
    fprintf(out, "%s%s", i ? "," : "", json_quote(s.empty_files[i]).c_str());
  fputs("],\"prunable\":[", out);
  for (size_t i = 0; i < s.prunable.size(); i++)
    fprintf(out, "%s{\"recordKey\":%s,\"key\":%s}", i ? "," : "", json_quote(s.prunable[i].record_key).c_str(),
            json_quote(s.prunable[i].key).c_str());
  fputs("],\"warnings\":[", out);
  for (size_t i = 0; i < warnings.size(); i++) fprintf(out, "%s%s", i ? "," : "", json_quote(warnings[i]).c_str());
  fputs("],\"library\":", out);
  // Inserted unquoted, so it must be a complete JSON value; null stands in for an empty text and
  // keeps the whole document parseable.
  fputs(library_doc.empty() ? "null" : library_doc.c_str(), out);
  fputs("}\n", out);
}

}  // namespace kscan
