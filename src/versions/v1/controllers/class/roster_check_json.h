// The JSON of a roster check, for POST /v1/class/roster/check and an edit's preview.
#pragma once

#include <string>

#include "platform/json/json_writer.h"
#include "versions/v1/services/class/roster_check.h"

namespace rollbook::v1 {

// "errors":[{"line","column","message"}],"more_errors":n,"more_warnings":n,"warnings":[...]: the problems as
// keys of an object already begun; line and column are null for the file as a whole.
void WriteRosterProblems(json::JsonWriter& out, const RosterReport& report);
// {"counts":{"rows","new_users","enrolments","moves","removals","unchanged"}, ...the problems...}; the last
// three counts null without a class.
std::string RosterReportJson(const RosterReport& report);

}  // namespace rollbook::v1
