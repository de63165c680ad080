// The roster in the upload format, a page of members at a time.
#include <memory>

#include "platform/csv/csv_writer.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {
namespace {

// Members per statement: a page is all the export holds at once.
constexpr std::int64_t kPageRows = 1000;

// A spreadsheet runs a cell that starts like a formula; the name is never matched on upload, so it can carry
// a harmless quote in front.
void appendName(std::string& out, std::string_view name) {
  if (!name.empty() && std::string_view("=+-@\t\r").find(name.front()) != std::string_view::npos) {
    csv::AppendField(out, "'" + std::string(name));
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

// A page is asked for with one member more than it keeps: that one only tells whether another page follows,
// so a class of exactly a page's size costs one statement, not two. The last member kept, when more follow.
std::optional<ExportedMember> lastIfMore(std::vector<ExportedMember>& page) {
  if (static_cast<std::int64_t>(page.size()) <= kPageRows) return std::nullopt;
  page.pop_back();
  return page.back();
}

// The pages after the first: each starts after the last member of the one before.
class Pages {
 public:
  Pages(const ClassModel& model, std::int64_t classID, std::optional<ExportedMember> last)
      : model_(model), class_id_(classID), last_(std::move(last)) {}

  Task<Result<std::optional<std::string>>> Next() {
    if (!last_) co_return std::nullopt;
    auto page = co_await model_.MembersPage(class_id_, &*last_, kPageRows + 1);
    if (!page) co_return std::unexpected(std::move(page.error()));
    last_ = lastIfMore(*page);
    co_return recordsOf(*page);
  }

 private:
  const ClassModel& model_;
  const std::int64_t class_id_;
  std::optional<ExportedMember> last_;  // none once the last page is out
};

}  // namespace

Task<Result<RosterExport>> ClassService::ExportRoster(std::int64_t classID) const {
  auto skipped = co_await Model.CountMembersWithoutStudentID(classID);
  if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  auto page = co_await Model.MembersPage(classID, nullptr, kPageRows + 1);
  if (!page) co_return std::unexpected(std::move(page.error()));
  auto pages = std::make_shared<Pages>(Model, classID, lastIfMore(*page));
  co_return RosterExport{*skipped, "ID,Name (English),Section,Group\r\n" + recordsOf(*page),
                         [pages] { return pages->Next(); }};
}

}  // namespace rollbook::v1
