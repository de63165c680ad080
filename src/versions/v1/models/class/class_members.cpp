// The class's memberships with their ids, for GET /v1/class/members.
#include "platform/db/pg_row_reader.h"
#include "versions/v1/models/class/class_model.h"

namespace rollbook::v1 {
namespace {

// Every membership, with or without a student row; the section is always there (the reference holds it).
constexpr std::string_view kMembersSql =
    R"(SELECT cs.id, cs.user_id, st.student_id, u.name, u.email, cs.section_id, s.section_number, cs.group_id, g.group_name, cs.withdrawn FROM class_student cs JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id LEFT JOIN student st ON st.user_id = cs.user_id LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id = $1 ORDER BY st.student_id COLLATE "C" NULLS LAST, cs.user_id)";

Result<std::vector<Member>> readMembers(const Result<db::PgResult>& result) {
  return db::ReadRows<Member>(result, [](db::RowReader& read, Member& m) {
    read.Int(m.id).Int(m.user_id).OptText(m.student_id).Text(m.name).Text(m.email);
    read.Int(m.section_id).Int(m.section_number).OptInt(m.group_id).OptText(m.group_name).Bool(m.withdrawn);
  });
}

}  // namespace

Task<db::Checked<std::vector<Member>>> ClassModel::ListMembers(std::int64_t classID,
                                                               db::Statement check) const {
  const db::Statement statements[] = {std::move(check), {kMembersSql, {db::Int(classID)}}};
  auto results = co_await DB.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<std::vector<Member>>{std::move(results[0]), readMembers(results[1])};
}

}  // namespace rollbook::v1
