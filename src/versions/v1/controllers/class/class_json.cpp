/*
 * Turns the class service's results into JSON bodies by streaming them through a `JsonWriter`, key
 * by key, so keys appear in the order of the calls. The public functions open the outer object or
 * array and hand the nested parts to the helpers, which append to the same writer and must leave
 * it balanced. The edit preview is the involved one: it joins the plan's rows, the uploaded roster
 * and the current members into lists of enrolments, moves and removals. Nothing here checks
 * permissions or changes data.
 */
#include "versions/v1/controllers/class/class_json.h"

#include <unordered_map>

#include "platform/json/json_writer.h"

namespace rollbook::v1 {
namespace {

// Appends one list of classes, `[]` when there are none. `attending` adds the `withdrawn` key, so
// the same writer serves lists that have no such state; a class without a picture still gets the
// key, as null.
void writeClasses(json::JsonWriter& out, const std::vector<ClassSummary>& classes, bool attending) {
  out.BeginArray();
  for (const ClassSummary& c : classes) {
    out.BeginObject()
        .Key("class_id")
        .Int(c.class_id)
        .Key("course_id")
        .Int(c.course_id)
        .Key("name")
        .String(c.name);
    out.Key("year").Int(c.year).Key("semester").Int(c.semester).Key("picture");
    if (c.picture) {
      out.String(*c.picture);
    } else {
      out.Null();
    }
    if (attending) out.Key("withdrawn").Bool(c.withdrawn);
    out.EndObject();
  }
  out.EndArray();
}

// Null stands for no text at all; a text that is present but empty is written as "".
void optionalText(json::JsonWriter& out, const std::optional<std::string_view>& text) {
  if (text) {
    out.String(*text);
  } else {
    out.Null();
  }
}

// A member's place in the class, a record: {"section":n,"group":name|null}.
void writePlace(json::JsonWriter& out, std::int64_t section, std::optional<std::string_view> group) {
  out.BeginObject().Key("section").Int(section).Key("group");
  optionalText(out, group);
  out.EndObject();
}

// The entry marks "no group" with an empty name, which becomes none here so that it is written as
// null. The view borrows from `entry`, which must outlive it.
std::optional<std::string_view> storedGroup(const ClassStudentEntry& entry) {
  if (entry.Group.empty()) return std::nullopt;
  return std::string_view(entry.Group);
}

// Only the fields that are set get a key, so a preview that changes none of them has `{}` here,
// and a client can tell "not changed" from any value.
void writeFields(json::JsonWriter& out, const ClassUpdates& fields) {
  out.BeginObject();
  if (fields.course_id) out.Key("course_id").Int(*fields.course_id);
  if (fields.name) out.Key("name").String(*fields.name);
  if (fields.semester) out.Key("semester").Int(*fields.semester);
  if (fields.year) out.Key("year").Int(*fields.year);
  out.EndObject();
}

// The writer only appends, so the plan's rows are walked twice: once for `enrol`, once for `move`.
// The second walk also counts the rows that change nothing, which is why `unchanged` comes last.
void writeRoster(json::JsonWriter& out, const RosterPreview& roster) {
  // Points into `roster.current` instead of copying its entries. The `at` lookups below throw on
  // an unknown id, so a csid in the plan must belong to a current member.
  std::unordered_map<std::int64_t, const ClassStudentEntry*> members;
  for (const ClassStudentEntry& entry : roster.current) members.emplace(entry.csid, &entry);
  std::int64_t unchanged = 0;
  out.BeginObject().Key("enrol").BeginArray();
  for (const PlannedRow& planned : roster.plan.rows) {
    // A row with no csid matches no current member, so it is an enrolment; the others wait for the
    // next loop.
    if (planned.csid) continue;
    const RosterRow& row = roster.rows[planned.row];
    out.BeginObject().Key("student_id").String(row.student_id).Key("name").String(row.name);
    out.Key("section").Int(EditSectionNumber(row.section)).Key("group");
    optionalText(out, GroupName(row.group));
    out.EndObject();
  }
  out.EndArray().Key("move").BeginArray();
  for (const PlannedRow& planned : roster.plan.rows) {
    if (!planned.csid) continue;
    if (!planned.section_differs && !planned.group_differs) {
      ++unchanged;
      continue;
    }
    const ClassStudentEntry& from = *members.at(*planned.csid);
    const RosterRow& row = roster.rows[planned.row];
    out.BeginObject().Key("student_id").String(row.student_id).Key("user_id").Int(from.user_id).Key("from");
    writePlace(out, from.section_number, storedGroup(from));
    out.Key("to");
    // A part that does not differ repeats the member's current value, so `to` is the whole
    // resulting place. A member in section 2, group "A", whose row differs only by group "B" goes
    // from {"section":2,"group":"A"} to {"section":2,"group":"B"}.
    writePlace(out, planned.section_differs ? EditSectionNumber(row.section) : from.section_number,
               planned.group_differs ? GroupName(row.group) : storedGroup(from));
    out.EndObject();
  }
  out.EndArray().Key("remove").BeginArray();
  for (std::int64_t csid : roster.plan.removals) {
    const ClassStudentEntry& gone = *members.at(csid);
    out.BeginObject().Key("student_id");
    optionalText(out, gone.student_id ? std::optional<std::string_view>(*gone.student_id) : std::nullopt);
    out.Key("user_id")
        .Int(gone.user_id)
        .Key("name")
        .String(gone.name)
        .Key("section")
        .Int(gone.section_number);
    out.Key("group");
    optionalText(out, storedGroup(gone));
    out.EndObject();
  }
  out.EndArray().Key("unchanged").Int(unchanged).EndObject();
}

}  // namespace

std::string ClassesJson(const UserClasses& classes) {
  json::JsonWriter out(512);
  out.BeginObject().Key("assisting");
  writeClasses(out, classes.assisting, false);
  out.Key("attending");
  writeClasses(out, classes.attending, true);
  out.Key("teaching");
  writeClasses(out, classes.teaching, false);
  return out.EndObject().Take();
}

std::string SectionsJson(const std::vector<SectionCount>& sections) {
  // A size guess of 64 bytes a record plus the two brackets: three sections ask for 194.
  json::JsonWriter out(64 * sections.size() + 2);
  out.BeginArray();
  for (const SectionCount& s : sections) {
    out.BeginObject().Key("section_id").Int(s.section_id).Key("section_number").Int(s.section_number);
    out.Key("members").Int(s.members).EndObject();
  }
  return out.EndArray().Take();
}

std::string GroupsJson(const std::vector<GroupCount>& groups) {
  json::JsonWriter out(64 * groups.size() + 2);
  out.BeginArray();
  for (const GroupCount& g : groups) {
    out.BeginObject().Key("group_id").Int(g.group_id).Key("group_name").String(g.group_name);
    out.Key("members").Int(g.members).EndObject();
  }
  return out.EndArray().Take();
}

// A null `roster` means the edit has no roster to preview, unlike a roster with empty lists, which
// would change nothing. `addRosterCheck` replaces this body's first character with its own
// `{"check":...,`, so the body must begin with `{` and hold at least one key.
std::string PreviewJson(const EditPreview& preview) {
  json::JsonWriter out(1024);
  out.BeginObject().Key("fields");
  writeFields(out, preview.fields);
  out.Key("picture").Bool(preview.picture).Key("roster");
  if (preview.roster) {
    writeRoster(out, *preview.roster);
  } else {
    out.Null();
  }
  return out.EndObject().Take();
}

}  // namespace rollbook::v1
