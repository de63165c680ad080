/*
 * Writes recorded operations as JSON, a page of them as an array or one feed entry as a single
 * object. Both go through writeOperation, which gets counts for the feed alone, so an operation
 * has the same shape in either. Each change shows its values before and after, and the entity's
 * name picks which of those values appear. One writer is passed down by reference, so each helper
 * must leave its value complete for the next.
 */
#include "versions/v1/controllers/class/history_json.h"

#include <optional>
#include <string_view>

#include "platform/json/json_writer.h"

namespace rollbook::v1 {
namespace {

// An absent value is written as null and its key stays, so rows of one entity have the same keys
// whatever is missing.
void optInt(json::JsonWriter& out, json::Name key, const std::optional<std::int64_t>& value) {
  out.Key(key);
  value ? out.Int(*value) : out.Null();
}

void optText(json::JsonWriter& out, json::Name key, const std::optional<std::string>& value) {
  out.Key(key);
  value ? out.String(*value) : out.Null();
}

void optBool(json::JsonWriter& out, json::Name key, const std::optional<bool>& value) {
  out.Key(key);
  value ? out.Bool(*value) : out.Null();
}

// What a row of the entity meant, in the shape of the routes that show such rows.
void writeValues(json::JsonWriter& out, std::string_view entity, const HistoryValues& v) {
  out.BeginObject();
  if (entity == "class_student") {
    optInt(out, "id", v.id);
    optInt(out, "user_id", v.user_id);
    optText(out, "student_id", v.student_id);
    optText(out, "name", v.name);
    optInt(out, "section_id", v.section_id);
    optInt(out, "section_number", v.section_number);
    optInt(out, "group_id", v.group_id);
    optText(out, "group_name", v.group_name);
    optBool(out, "withdrawn", v.withdrawn);
  } else if (entity == "class_assistant") {
    optInt(out, "user_id", v.user_id);
    optText(out, "email", v.email);
    optText(out, "name", v.name);
    optBool(out, "is_leader", v.is_leader);
  } else if (entity == "assistant") {
    optText(out, "email", v.email);
  } else if (entity == "class") {
    optInt(out, "course_id", v.course_id);
    // The class's name comes from class_name; v.name is the name shown for students and
    // assistants.
    optText(out, "name", v.class_name);
    optInt(out, "year", v.year);
    optInt(out, "semester", v.semester);
    optText(out, "picture", v.picture);
  } else {  // picture
    optText(out, "picture", v.picture);
  }
  out.EndObject();
}

void writeSide(json::JsonWriter& out, json::Name key, std::string_view entity,
               const std::optional<HistoryValues>& side) {
  out.Key(key);
  // Both branches of the conditional need one type. writeValues returns void, so the writer that
  // Null returns is cast away.
  side ? writeValues(out, entity, *side) : (void)out.Null();
}

// One operation: its fields, its changes, the cursor that continues them when they were cut, and what the
// whole step did when `counts` is given.
void writeOperation(json::JsonWriter& out, const HistoryOperation& op, const FeedCounts* counts) {
  out.BeginObject().Key("id").Int(op.id).Key("at").String(op.at).Key("actor");
  if (op.actor) {
    out.BeginObject()
        .Key("id")
        .Int(op.actor->id)
        .Key("email")
        .String(op.actor->email)
        .Key("name")
        .String(op.actor->name)
        .EndObject();
  } else {
    out.Null();
  }
  optText(out, "route", op.route);
  optInt(out, "undoes", op.undoes);
  out.Key("changes").BeginArray();
  for (const HistoryChange& change : op.changes) {
    // The sides decide the kind: no before is an insert, a before without an after is a delete,
    // and both present is an update. The missing side is then written as null.
    const char* kind = !change.before ? "insert" : !change.after ? "delete" : "update";
    out.BeginObject().Key("entity").String(change.entity).Key("change").String(kind);
    writeSide(out, "before", change.entity, change.before);
    writeSide(out, "after", change.entity, change.after);
    out.EndObject();
  }
  out.EndArray();
  // Null for a history page, which leaves the key out altogether.
  if (counts != nullptr) {
    out.Key("counts").BeginObject();
    out.Key("added").Int(counts->added).Key("removed").Int(counts->removed);
    out.Key("moved").Int(counts->moved).Key("changed").Int(counts->changed);
    out.EndObject();
  }
  // Present just when a cursor is set, unlike the optional fields above, which are written as
  // null.
  if (op.continue_after) out.Key("continue_after").Int(*op.continue_after);
  out.EndObject();
}

}  // namespace

// With no operations the result is an empty array.
std::string HistoryJson(const std::vector<HistoryOperation>& ops) {
  json::JsonWriter out;
  out.BeginArray();
  for (const HistoryOperation& op : ops) writeOperation(out, op, nullptr);
  out.EndArray();
  return out.Take();
}

std::string FeedEntryJson(const FeedEntry& entry) {
  json::JsonWriter out;
  writeOperation(out, entry.operation, &entry.counts);
  return out.Take();
}

}  // namespace rollbook::v1
