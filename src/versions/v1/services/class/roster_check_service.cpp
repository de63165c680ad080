// The roster check as a service: the file read by the importer's reader (observed), then what the database
// knows of it (stored names, the class's members), then the report; nothing is written.
#include "versions/v1/models/user/user_names.h"
#include "versions/v1/services/class/class_service.h"
#include "versions/v1/services/class/roster_check.h"

namespace rollbook::v1 {

Task<Result<RosterReport>> ClassService::CheckRosterFile(const UploadedFile& file,
                                                         std::optional<std::int64_t> classID) const {
  RosterScan scan(classID ? RosterRules::kEdit : RosterRules::kCreate);
  auto roster = co_await ReadRoster(file, scan.Rules(), roster_limits_, &scan);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  RosterFacts facts;
  if (classID) {
    // Read as a reconciliation reads them, without its roster lock: a check waits for no edit. The
    // session's connection goes back before the names are read on another.
    auto session = co_await Model.OpenRosterSession();
    if (!session) co_return Fail("failed to get class student: " + session.error().text);
    auto members = co_await session->GetClassStudentMap(*classID);
    if (!members) co_return Fail("failed to get class student: " + members.error().text);
    facts.members = std::move(*members);
  }
  const std::vector<std::string> addresses = RosterAddresses(*roster, domains_);
  auto names = co_await ReadUserNames(Model.LongDB, addresses);
  if (!names) co_return std::unexpected(std::move(names.error()));
  facts.names = std::move(*names);
  co_return CheckRoster(scan, *roster, facts, domains_);
}

}  // namespace rollbook::v1
