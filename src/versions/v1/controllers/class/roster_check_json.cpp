/*
 * Writes a roster check as JSON, its counts first and then its errors and warnings, with one
 * writer passed through the helpers.
 */
#include "versions/v1/controllers/class/roster_check_json.h"

namespace rollbook::v1 {
namespace {

void writeList(json::JsonWriter& out, const RosterProblems& problems) {
  out.BeginArray();
  for (const RosterProblem& p : problems.items) {
    out.BeginObject().Key("line");
    // Line numbers count from 1 here, as 0 stands for a problem of the whole file and is written
    // as null.
    if (p.line == 0)
      out.Null();
    else
      out.Int(static_cast<std::int64_t>(p.line));
    out.Key("column");
    if (p.column.empty())
      out.Null();
    else
      out.String(p.column);
    out.Key("message").String(p.message).EndObject();
  }
  out.EndArray();
}

// Null keeps a count that does not apply apart from a real zero: no moves is 0, and no class to
// compare with is null.
void optionalInt(json::JsonWriter& out, const std::optional<std::int64_t>& value) {
  if (value)
    out.Int(*value);
  else
    out.Null();
}

}  // namespace

void WriteRosterProblems(json::JsonWriter& out, const RosterReport& report) {
  out.Key("errors");
  writeList(out, report.errors);
  out.Key("more_errors").Int(report.errors.more).Key("more_warnings").Int(report.warnings.more);
  out.Key("warnings");
  writeList(out, report.warnings);
}

std::string RosterReportJson(const RosterReport& report) {
  json::JsonWriter out(1024);
  const RosterCheckCounts& c = report.counts;
  out.BeginObject().Key("counts").BeginObject().Key("rows").Int(c.rows).Key("new_users").Int(c.new_users);
  out.Key("enrolments").Int(c.enrolments).Key("moves");
  optionalInt(out, c.moves);
  out.Key("removals");
  optionalInt(out, c.removals);
  out.Key("unchanged");
  optionalInt(out, c.unchanged);
  out.EndObject();
  // Must run while the outer object is still open, because it adds bare keys to it.
  WriteRosterProblems(out, report);
  return out.EndObject().Take();
}

}  // namespace rollbook::v1
