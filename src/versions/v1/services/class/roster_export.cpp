// The roster in the upload format, a batch of members at a time, all from one snapshot.
#include <memory>

#include "platform/csv/csv_writer.h"
#include "platform/fs/spool.h"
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

// Pieces of the spooled roster sent after the first: about as much as one socket write takes.
constexpr std::size_t kPieceBytes = 64 * 1024;

// The spooled roster after its first piece, a piece at a time.
class Pieces {
 public:
  explicit Pieces(fs::Spool spool) : spool_(std::move(spool)) {}

  Task<Result<std::optional<std::string>>> Next() {
    auto piece = spool_.ReadNext(kPieceBytes);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) co_return std::nullopt;
    co_return std::move(*piece);
  }

 private:
  fs::Spool spool_;
};

}  // namespace

// Every batch is read at the database's pace and spooled to a temporary file before the answer begins, so
// the connection (and its snapshot) goes back to the pool at once whatever the client's pace, and a roster
// that cannot be read whole is answered as a failure rather than as a body cut short. Memory holds one batch.
Task<Result<RosterExport>> ClassService::ExportRoster(std::int64_t classID) const {
  auto spool = fs::Spool::Create();
  if (!spool) co_return std::unexpected(std::move(spool.error()));
  auto cursor = co_await Model.ExportRoster(classID);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  Status written = spool->Append("ID,Name (English),Section,Group\r\n");
  for (;;) {
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto batch = co_await cursor->Next();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    written = spool->Append(recordsOf(*batch));
  }
  const std::int64_t skipped = cursor->WithoutStudentID();
  auto first = spool->ReadNext(kPieceBytes);
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto rest = std::make_shared<Pieces>(std::move(*spool));
  co_return RosterExport{skipped, std::move(*first), [rest] { return rest->Next(); }};
}

}  // namespace rollbook::v1
