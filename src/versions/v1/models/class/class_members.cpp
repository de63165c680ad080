// The class's memberships with their ids, for GET /v1/class/members.
#include "versions/v1/models/class/class_model.h"

namespace rollbook::v1 {
namespace {

// Every membership, with or without a student row; the section is always there (the reference holds it).
constexpr std::string_view kMembersSql =
    R"(SELECT cs.id, cs.user_id, st.student_id, u.name, u.email, cs.section_id, s.section_number, cs.group_id, g.group_name, cs.withdrawn FROM class_student cs JOIN "user" u ON u.id = cs.user_id JOIN section s ON s.id = cs.section_id LEFT JOIN student st ON st.user_id = cs.user_id LEFT JOIN "group" g ON g.id = cs.group_id WHERE cs.class_id = $1 ORDER BY st.student_id COLLATE "C" NULLS LAST, cs.user_id)";

// Reads the row's columns in order into the member's fields; the first failing read gives the error.
class MemberReader {
 public:
  MemberReader(const db::PgResult& r, std::size_t row) : r_(r), row_(row) {}

  MemberReader& Int(std::int64_t& out) {
    if (auto v = r_.Int(row_, col_++); v)
      out = *v;
    else if (!error)
      error = v.error();
    return *this;
  }
  MemberReader& OptInt(std::optional<std::int64_t>& out) {
    if (r_.IsNull(row_, col_)) {
      ++col_;
      return *this;
    }
    std::int64_t value = 0;
    Int(value);
    out = value;
    return *this;
  }
  MemberReader& Text(std::string& out) {
    if (auto v = r_.Text(row_, col_++); v)
      out = *v;
    else if (!error)
      error = v.error();
    return *this;
  }
  MemberReader& OptText(std::optional<std::string>& out) {
    if (auto v = r_.OptText(row_, col_++)) out = std::string(*v);
    return *this;
  }
  MemberReader& Bool(bool& out) {
    if (auto v = r_.Bool(row_, col_++); v)
      out = *v;
    else if (!error)
      error = v.error();
    return *this;
  }

  std::optional<Error> error;

 private:
  const db::PgResult& r_;
  const std::size_t row_;
  std::size_t col_ = 0;
};

Result<std::vector<Member>> readMembers(const Result<db::PgResult>& result) {
  if (!result) return std::unexpected(result.error());
  std::vector<Member> members;
  members.reserve(result->Rows());
  for (std::size_t i = 0; i < result->Rows(); ++i) {
    Member m;
    MemberReader read(*result, i);
    read.Int(m.id).Int(m.user_id).OptText(m.student_id).Text(m.name).Text(m.email);
    read.Int(m.section_id).Int(m.section_number).OptInt(m.group_id).OptText(m.group_name).Bool(m.withdrawn);
    if (read.error) return std::unexpected(std::move(*read.error));
    members.push_back(std::move(m));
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
