/*
 * Compares the loaded memberships with the file's rows by student id, using an index of views into
 * `current`. The rows are planned first and note each matched csid; a second pass over the members
 * then lists those not noted as removals. The plan itself holds only indexes and ids, no views.
 */
#include "versions/v1/services/class/roster_plan.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace rollbook::v1 {

RosterPlan PlanReconcile(const std::vector<ClassStudentEntry>& current, const std::vector<RosterRow>& rows) {
  std::unordered_map<std::string_view, const ClassStudentEntry*> by_student_id;
  by_student_id.reserve(current.size());
  for (const ClassStudentEntry& entry : current) {
    // try_emplace keeps the first entry; a second membership of that student, under its own csid,
    // ends among the removals.
    if (entry.student_id) by_student_id.try_emplace(*entry.student_id, &entry);
  }
  RosterPlan plan;
  plan.rows.reserve(rows.size());
  std::unordered_set<std::int64_t> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RosterRow& row = rows[i];
    auto match = row.student_id.empty() ? by_student_id.end() : by_student_id.find(row.student_id);
    if (match == by_student_id.end()) {
      plan.rows.push_back(PlannedRow{i, std::nullopt, false, false});
      continue;
    }
    const ClassStudentEntry& entry = *match->second;
    seen.insert(entry.csid);
    plan.rows.push_back(PlannedRow{i, entry.csid, row.section != entry.Section, row.group != entry.Group});
  }
  for (const ClassStudentEntry& entry : current) {
    if (!seen.contains(entry.csid)) plan.removals.push_back(entry.csid);
  }
  return plan;
}

}  // namespace rollbook::v1
