// The class's memberships with their ids, for GET /v1/class/members.
#include "versions/v1/models/class/class_model.h"

namespace rollbook::v1 {
namespace {

// Every membership, with or without a student row; the section is always there (the reference holds it).
constexpr std::string_view kMembersSql =
    R"(SELECT cs.id, cs.user_id, st.student_id, u.name, u.email, cs.section_id, s.section_number, cs.group_id, g.group_name, cs.withdrawn FROM class_student cs JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id LEFT JOIN student st ON st.user_id = cs.user_id LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id = $1 ORDER BY st.student_id COLLATE "C" NULLS LAST, cs.user_id)";

std::optional<std::string> optText(const db::PgResult& r, std::size_t row, std::size_t col) {
  if (auto v = r.OptText(row, col)) return std::string(*v);
  return std::nullopt;
}

Result<Member> readMember(const db::PgResult& r, std::size_t row) {
  Member m;
  auto id = r.Int(row, 0), user_id = r.Int(row, 1), section_id = r.Int(row, 5),
       section_number = r.Int(row, 6);
  auto name = r.Text(row, 3), email = r.Text(row, 4);
  auto withdrawn = r.Bool(row, 9);
  for (const Error* e : {id ? nullptr : &id.error(), user_id ? nullptr : &user_id.error(),
                         section_id ? nullptr : &section_id.error(),
                         section_number ? nullptr : &section_number.error(), name ? nullptr : &name.error(),
                         email ? nullptr : &email.error(), withdrawn ? nullptr : &withdrawn.error()})
    if (e) return std::unexpected(*e);
  m.id = *id;
  m.user_id = *user_id;
  m.student_id = optText(r, row, 2);
  m.name = *name;
  m.email = *email;
  m.section_id = *section_id;
  m.section_number = *section_number;
  if (!r.IsNull(row, 7)) {
    auto group_id = r.Int(row, 7);
    if (!group_id) return std::unexpected(std::move(group_id.error()));
    m.group_id = *group_id;
  }
  m.group_name = optText(r, row, 8);
  m.withdrawn = *withdrawn;
  return m;
}

Result<std::vector<Member>> readMembers(const Result<db::PgResult>& result) {
  if (!result) return std::unexpected(result.error());
  std::vector<Member> members;
  members.reserve(result->Rows());
  for (std::size_t i = 0; i < result->Rows(); ++i) {
    auto member = readMember(*result, i);
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace

Task<db::Checked<std::vector<Member>>> ClassModel::ListMembers(std::int64_t classID,
                                                               db::Statement check) const {
  const db::Statement statements[] = {std::move(check), {kMembersSql, {db::Int(classID)}}};
  auto results = co_await DB.Pipeline(statements, db::Commit::kTogether);
  co_return db::Checked<std::vector<Member>>{std::move(results[0]), readMembers(results[1])};
}

}  // namespace rollbook::v1
