// The read-only statements of classes: the class list, sections and groups with their counts, and the
// roster export's cursor.
#include "platform/db/pg_row_reader.h"
#include "versions/v1/models/class/class_model.h"

namespace rollbook::v1 {
namespace {

// One statement for the three lists, told apart by the first column; each list in its order.
constexpr std::string_view kUserClassesSql =
    R"(SELECT k, c.id, c.course_id, c.name, c.year, c.semester, p.path, w FROM (SELECT 0 AS k, id AS class_id, false AS w FROM class WHERE creator_user_id = $1 UNION ALL SELECT 1, class_id, false FROM class_assistant WHERE user_id = $1 UNION ALL SELECT 2, class_id, withdrawn FROM class_student WHERE user_id = $1) m JOIN class c ON c.id = m.class_id LEFT JOIN picture p ON p.id = c.picture_id ORDER BY k, c.year DESC, c.semester DESC, c.course_id, c.id)";
constexpr std::string_view kSectionsSql =
    "SELECT s.id, s.section_number, (SELECT count(*) FROM class_student cs WHERE cs.class_id = s.class_id "
    "AND cs.section_id = s.id) FROM section s WHERE s.class_id = $1 ORDER BY s.section_number";
constexpr std::string_view kGroupsSql =
    R"(SELECT g.id, g.group_name, (SELECT count(*) FROM class_student cs WHERE cs.class_id = g.class_id AND cs.group_id = g.id) FROM "group" g WHERE g.class_id = $1 ORDER BY g.group_name COLLATE "C")";
constexpr std::string_view kWithoutStudentSql =
    "SELECT count(*) FROM class_student cs WHERE cs.class_id = $1 AND NOT EXISTS (SELECT 1 FROM student st "
    "WHERE st.user_id = cs.user_id)";
// The roster export: a snapshot that stays the same for every statement of the transaction, which only reads.
constexpr std::string_view kExportBeginSql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// One ordering of the whole class: the sort runs once, at the first fetch, however many batches follow.
constexpr std::string_view kExportCursorSql =
    R"(DECLARE roster_export NO SCROLL CURSOR FOR SELECT st.student_id, u.name, s.section_number, g.group_name FROM class_student cs JOIN student st ON st.user_id = cs.user_id JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id = $1 ORDER BY st.student_id COLLATE "C", cs.user_id)";
// FETCH takes its count as a literal only: RosterCursor::kBatchRows.
constexpr std::string_view kExportFetchSql = "FETCH 1000 FROM roster_export";
static_assert(RosterCursor::kBatchRows == 1000);
constexpr std::string_view kExportEndSql = "COMMIT";

// A row of kUserClassesSql: the list it belongs to (0 teaching, 1 assisting, 2 attending) and the class.
struct ListedClass {
  std::int64_t list = 0;
  ClassSummary summary;
};

}  // namespace

Task<Result<UserClasses>> ClassModel::ListByUser(std::int64_t userID) const {
  auto result = co_await DB.Query(kUserClassesSql, {db::Int(userID)});
  auto rows = db::ReadRows<ListedClass>(result, [](db::RowReader& r, ListedClass& l) {
    ClassSummary& c = l.summary;
    r.Int(l.list).Int(c.class_id).Int(c.course_id).Text(c.name).Int(c.year).Int(c.semester);
    r.OptText(c.picture).Bool(c.withdrawn);
  });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  UserClasses classes;
  std::vector<ClassSummary>* lists[] = {&classes.teaching, &classes.assisting, &classes.attending};
  for (ListedClass& row : *rows) {
    if (row.list < 0 || row.list > 2) co_return Fail("unexpected class list kind");
    lists[row.list]->push_back(std::move(row.summary));
  }
  co_return classes;
}

Task<Result<std::vector<SectionCount>>> ClassModel::ListSections(std::int64_t classID) const {
  co_return db::ReadRows<SectionCount>(
      co_await DB.Query(kSectionsSql, {db::Int(classID)}),
      [](db::RowReader& r, SectionCount& s) { r.Int(s.section_id).Int(s.section_number).Int(s.members); });
}

Task<Result<std::vector<GroupCount>>> ClassModel::ListGroups(std::int64_t classID) const {
  co_return db::ReadRows<GroupCount>(
      co_await DB.Query(kGroupsSql, {db::Int(classID)}),
      [](db::RowReader& r, GroupCount& g) { r.Int(g.group_id).Text(g.group_name).Int(g.members); });
}

Task<Result<RosterCursor>> RosterCursor::Open(db::PgPool& pool, std::int64_t classID) {
  auto hold = co_await pool.Hold();
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  // The first batch in the same round trip. A failure leaves the transaction open or aborted, so the hold's
  // end closes the connection.
  const db::Statement statements[] = {{kExportBeginSql, {}},
                                      {kWithoutStudentSql, {db::Int(classID)}},
                                      {kExportCursorSql, {db::Int(classID)}},
                                      {kExportFetchSql, {}}};
  auto results = co_await hold->Pipeline(statements);
  for (std::size_t i = 0; i + 1 < results.size(); ++i)
    if (!results[i]) co_return std::unexpected(std::move(results[i].error()));
  auto without = results[1]->Int(0, 0);
  if (!without) co_return std::unexpected(std::move(without.error()));
  RosterCursor cursor(std::move(*hold), *without);
  auto first = co_await cursor.batchOf(std::move(results.back()));
  if (!first) co_return std::unexpected(std::move(first.error()));
  cursor.first_ = std::move(*first);
  co_return cursor;
}

Task<Result<std::vector<ExportedMember>>> RosterCursor::Next() {
  if (first_) co_return std::exchange(first_, std::nullopt).value();
  if (!hold_) co_return std::vector<ExportedMember>{};
  co_return co_await batchOf(co_await hold_->Query(kExportFetchSql));
}

Task<Result<std::vector<ExportedMember>>> RosterCursor::batchOf(Result<db::PgResult> fetched) {
  auto batch = db::ReadRows<ExportedMember>(fetched, [](db::RowReader& r, ExportedMember& m) {
    r.Text(m.student_id).Text(m.name).Int(m.section_number).OptText(m.group);
  });
  if (!batch) {
    hold_.reset();  // in a failed transaction: closed, not handed on
    co_return std::unexpected(std::move(batch.error()));
  }
  // A short batch is the last: the connection goes back now, while the batch is still being written out.
  if (static_cast<std::int64_t>(batch->size()) < kBatchRows) {
    auto ended = co_await hold_->Exec(kExportEndSql);
    hold_.reset();
    if (!ended) co_return std::unexpected(std::move(ended.error()));
  }
  co_return batch;
}

}  // namespace rollbook::v1
