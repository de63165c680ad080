// What a roster reconciliation will do, decided before anything is written: which record matches which
// member, what differs, who is enrolled and who goes. Applying the plan sends the statements in file order,
// so a preview of the plan and its application can never disagree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "versions/v1/models/class/class_model.h"
#include "versions/v1/services/class/roster_file.h"

namespace rollbook::v1 {

// One record of the file: the member it matches, or none to enrol the student, and what of a match differs
// from the membership as loaded before the file was read.
struct PlannedRow {
  std::size_t row = 0;               // index into the file's rows
  std::optional<std::int64_t> csid;  // the matched membership row
  bool section_differs = false;
  bool group_differs = false;
};

struct RosterPlan {
  std::vector<PlannedRow> rows;        // in file order
  std::vector<std::int64_t> removals;  // members that no record names
};

// Matches each row's student id byte for byte against the members' student ids; an empty id, or a member
// without a student row, never matches. Of two memberships of one student, the first loaded is matched.
// Sections and groups are compared as text with the membership as loaded.
RosterPlan PlanReconcile(const std::vector<ClassStudentEntry>& current, const std::vector<RosterRow>& rows);

}  // namespace rollbook::v1
