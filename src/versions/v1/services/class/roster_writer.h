// Writing a roster's rows into a class, shared by creation's import and editing's reconciliation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "versions/v1/models/class/class_model.h"
#include "versions/v1/models/mail/mail_domains.h"
#include "versions/v1/services/class/roster_file.h"

namespace rollbook::v1 {

// The statement of an enrolment that failed, in the order they run.
enum class RosterStep { kUser, kStudent, kSection, kGroup, kClassStudent };
struct RosterFailure {
  RosterStep step;
  Error error;
};

// Remembers the sections and groups of the class that it has found or made, so each costs one look-up per
// run however many rows name it.
class RosterWriter {
 public:
  RosterWriter(RosterSession& session, std::int64_t classID, const MailDomains& domains)
      : session_(session), class_id_(classID), domains_(domains) {}

  Task<Result<std::int64_t>> Section(std::int64_t number);
  // No group for none.
  Task<Result<std::optional<std::int64_t>>> Group(std::optional<std::string_view> name);

  // Enrols the row's student in the class: the user (by the address the student id gives), the student row,
  // the section, the group and the membership, each made when missing and in that order, so a failure leaves
  // exactly the rows of the steps before it.
  Task<std::optional<RosterFailure>> Enrol(const RosterRow& row, std::int64_t sectionNumber);

 private:
  RosterSession& session_;
  const std::int64_t class_id_;
  const MailDomains& domains_;
  std::unordered_map<std::int64_t, std::int64_t> sections_;
  std::unordered_map<std::string, std::int64_t> groups_;
};

}  // namespace rollbook::v1
