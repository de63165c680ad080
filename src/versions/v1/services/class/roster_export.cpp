// The roster in the upload format, a batch of members at a time, all from one snapshot.
#include <memory>

#include "platform/csv/csv_writer.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {
namespace {

// A spreadsheet runs a cell that starts like a formula; the name is never matched on upload, so it can carry
// a harmless quote in front.
void appendName(std::string& out, std::string_view name) {
  if (!name.empty() && std::string_view("=+-@\t\r").find(name.front()) != std::string_view::npos) {
    std::string quoted;
    quoted.reserve(name.size() + 1);
    quoted += '\'';
    quoted += name;
    csv::AppendField(out, quoted);
    return;
  }
  csv::AppendField(out, name);
}

std::string recordsOf(const std::vector<ExportedMember>& members) {
  std::string out;
  out.reserve(members.size() * 48);
  for (const ExportedMember& m : members) {
    csv::AppendField(out, m.student_id);
    out += ',';
    appendName(out, m.name);
    out += ',';
    out += std::to_string(m.section_number);
    out += ',';
    csv::AppendField(out, m.group.value_or(""));
    out += "\r\n";
  }
  return out;
}

// The batches after the first, each written as it comes: one batch is all the export holds at once.
class Batches {
 public:
  explicit Batches(RosterCursor cursor) : cursor_(std::move(cursor)) {}

  Task<Result<std::optional<std::string>>> Next() {
    auto batch = co_await cursor_.Next();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) co_return std::nullopt;
    co_return recordsOf(*batch);
  }

 private:
  RosterCursor cursor_;
};

}  // namespace

Task<Result<RosterExport>> ClassService::ExportRoster(std::int64_t classID) const {
  auto cursor = co_await Model.ExportRoster(classID);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  // The first batch before the answer begins, so that a roster that cannot be read at all is answered as a
  // failure rather than as a body cut short.
  auto first = co_await cursor->Next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  const std::int64_t skipped = cursor->WithoutStudentID();
  auto batches = std::make_shared<Batches>(std::move(*cursor));
  co_return RosterExport{skipped, "ID,Name (English),Section,Group\r\n" + recordsOf(*first),
                         [batches] { return batches->Next(); }};
}

}  // namespace rollbook::v1
