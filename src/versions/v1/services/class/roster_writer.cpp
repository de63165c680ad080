/*
 * Enrols roster rows through the session, keeping the ids of the sections and groups met so far.
 * Enrol takes a single call when both ids are known; otherwise it goes through Section and Group,
 * which fill the maps for later rows. Each failure comes back with the step it belongs to.
 */
#include "versions/v1/services/class/roster_writer.h"

namespace rollbook::v1 {
namespace {

RosterStep stepOf(EnrolStep step) {
  switch (step) {
    case EnrolStep::kUser:
      return RosterStep::kUser;
    case EnrolStep::kStudent:
      return RosterStep::kStudent;
    case EnrolStep::kClassStudent:
      break;
  }
  return RosterStep::kClassStudent;
}

}  // namespace

Task<Result<std::int64_t>> RosterWriter::Section(std::int64_t number) {
  if (auto known = sections_.find(number); known != sections_.end()) co_return known->second;
  auto id = co_await session_.InsertSectionIfNotExist(class_id_, number);
  // Only a success is remembered, so a failed insert is tried again when the number next comes up.
  if (id) sections_.emplace(number, *id);
  co_return id;
}

Task<Result<std::optional<std::int64_t>>> RosterWriter::Group(std::optional<std::string_view> name) {
  if (!name) co_return std::nullopt;
  if (auto known = groups_.find(std::string(*name)); known != groups_.end()) co_return known->second;
  auto id = co_await session_.InsertGroupIfNotExist(class_id_, *name);
  if (!id) co_return std::unexpected(std::move(id.error()));
  groups_.emplace(std::string(*name), *id);
  co_return *id;
}

// With the section and group already known, the user, student and membership statements go in one round
// trip; otherwise the section and group are found or made between the student and the membership, as their
// order wants.
Task<std::optional<RosterFailure>> RosterWriter::Enrol(const RosterRow& row, std::int64_t sectionNumber) {
  const std::string email = domains_.StudentEmail(row.student_id);
  const std::optional<std::string_view> group = GroupName(row.group);
  // The section id 0 and the empty group are placeholders, replaced before the membership is
  // written.
  Enrolment enrolment{email, row.name, row.student_id, 0, std::nullopt};
  auto section = sections_.find(sectionNumber);
  auto known_group = group ? groups_.find(std::string(*group)) : groups_.end();
  // A row without a group needs only its section known. If two rows share section 1 and group "A",
  // the first takes the longer path below and the second this one.
  if (section != sections_.end() && (!group || known_group != groups_.end())) {
    enrolment.section_id = section->second;
    if (group) enrolment.group_id = known_group->second;
    auto failed = co_await session_.Enrol(class_id_, enrolment, true);
    if (failed) co_return RosterFailure{stepOf(failed->step), std::move(failed->error)};
    co_return std::nullopt;
  }
  // Here the flag is false because section_id is still the placeholder; InsertClassStudent writes
  // the membership once the real ids are in.
  if (auto failed = co_await session_.Enrol(class_id_, enrolment, false))
    co_return RosterFailure{stepOf(failed->step), std::move(failed->error)};
  auto section_id = co_await Section(sectionNumber);
  if (!section_id) co_return RosterFailure{RosterStep::kSection, std::move(section_id.error())};
  auto group_id = co_await Group(group);
  if (!group_id) co_return RosterFailure{RosterStep::kGroup, std::move(group_id.error())};
  enrolment.section_id = *section_id;
  enrolment.group_id = *group_id;
  if (Status added = co_await session_.InsertClassStudent(class_id_, enrolment); !added)
    co_return RosterFailure{RosterStep::kClassStudent, std::move(added.error())};
  co_return std::nullopt;
}

}  // namespace rollbook::v1
