#include "platform/form/form.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::form {
namespace {

using namespace std::string_literals;

TEST(ReadUrlEncoded, DecodesPairsAndKeepsTheFirstOfEachName) {
  struct Case {
    std::string_view body;
    std::vector<std::pair<std::string_view, std::string>> want;  // none: a form without members
  };
  const Case cases[] = {
      {"class_id=17&name=Ada+Lovelace", {{"class_id", "17"}, {"name", "Ada Lovelace"}}},
      {"name=%41da%20L%2b%2B", {{"name", "Ada L++"}}},
      {"%6Eame=x&%26=%3D&a=1%00", {{"name", "x"}, {"&", "="}, {"a", "1\0"s}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}}},
      {"a=&a=2", {{"a", ""}}},
      {"a&b=1", {{"a", ""}, {"b", "1"}}},
      {"a=%zz&a=1", {{"a", "1"}}},
      {"a%=1&a=%4&a=%&a=2", {{"a", "2"}}},
      {"a%g1=1&b=%2", {}},
      {"=x&=&&&", {}},
      {"+=x", {{" ", "x"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Form form;
    ReadUrlEncoded(c.body, form);
    EXPECT_EQ(form.Empty(), c.want.empty());
    for (const auto& [name, value] : c.want) EXPECT_EQ(form.Field(name), value) << name;
  }
}

http::RequestBody bodyOf(std::string_view bytes, std::size_t piece = 64 * 1024) {
  http::RequestBody body;
  for (std::size_t at = 0; at < bytes.size(); at += piece) EXPECT_TRUE(body.Append(bytes.substr(at, piece)));
  return body;
}

std::string part(std::string_view disposition, std::string_view content) {
  return "--b\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

std::string slice(std::string_view body, const FileMember* member) {
  if (member == nullptr || member->range.offset + member->range.length > body.size()) return "<out of range>";
  return std::string(body.substr(member->range.offset, member->range.length));
}

TEST(ReadForm, MultipartKeepsTheFirstOfEachName) {
  const std::string body = part("name=class_id", "17") + part("name=class_id", "18") +
                           part("name=roster; filename=\"a.csv\"", "id\r\n1\r\n") +
                           part("name=roster; filename=\"b.csv\"", "id\r\n2\r\n") +
                           part("name=class_id; filename=c.csv", "not a field") + "--b--\r\n";
  Form form = ReadForm("Multipart/Form-Data; boundary=\"b\"", bodyOf(body));
  EXPECT_EQ(form.Field("class_id"), "17");
  EXPECT_EQ(form.Field("roster"), "");
  EXPECT_EQ(form.File("nothing"), nullptr);
  ASSERT_NE(form.File("roster"), nullptr);
  EXPECT_EQ(form.File("roster")->filename, "a.csv");
  EXPECT_EQ(slice(body, form.File("roster")), "id\r\n1\r\n");
  EXPECT_EQ(slice(body, form.File("class_id")), "not a field");
}

TEST(ReadForm, MultipartSpilledToDisk) {
  const std::string roster = "student_id\r\n" + std::string(2 * http::RequestBody::kMemoryLimit, '7');
  const std::string body = part("name=class_id", "17") + part("name=roster; filename=roster.csv", roster) +
                           part("name=note", "after the file") + "--b--";
  http::RequestBody spilled = bodyOf(body);
  ASSERT_EQ(spilled.Size(), body.size());
  Form form = ReadForm("multipart/form-data; boundary=b", spilled);
  EXPECT_EQ(form.Field("class_id"), "17");
  EXPECT_EQ(form.Field("note"), "after the file");
  ASSERT_NE(form.File("roster"), nullptr);
  EXPECT_EQ(form.File("roster")->filename, "roster.csv");
  EXPECT_EQ(form.File("roster")->range, (BodyRange{body.find(roster), roster.size()}));
}

TEST(ReadForm, UrlEncodedByMediaTypeUpToTheFieldLimit) {
  const std::string largest = "a=" + std::string(kMaxFieldBytes - 2, 'v');
  for (std::string_view type :
       {"application/x-www-form-urlencoded", " Application/X-WWW-Form-Urlencoded ;charset=UTF-8",
        "application/x-www-form-urlencoded; charset=\"unterminated"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(ReadForm(type, bodyOf("class_id=17&name=Ada+L")).Field("name"), "Ada L");
    EXPECT_EQ(ReadForm(type, bodyOf(largest, 1000)).Field("a").size(), kMaxFieldBytes - 2);
    EXPECT_TRUE(ReadForm(type, bodyOf(largest + "v")).Empty());  // past the limit, and spilled to disk
  }
}

TEST(ReadForm, AnythingElseGivesAFormWithoutMembers) {
  const std::string fine = part("name=class_id", "17") + "--b--";
  struct Case {
    std::string_view content_type;
    std::string body;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=b", fine.substr(0, fine.size() - 2)},  // truncated
      {"multipart/form-data; boundary=c", fine},
      {"multipart/form-data", fine},
      {"multipart/form-data; boundary=b", part("name=\"unterminated", "17") + "--b--"},
      {"multipart/form-data; boundary=b", ""},
      {"multipart/form-data; boundary=b",  // fields first, then a truncated body spilled to disk
       part("name=a", "1") + part("name=roster; filename=r.csv", std::string(2 * kMaxFieldBytes, 'x'))},
      {"multipart/mixed; boundary=b", fine},
      {"text/plain", "class_id=17"},
      {"", "class_id=17"},
      {"application/x-www-form-urlencodedx", "class_id=17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_TRUE(ReadForm(c.content_type, bodyOf(c.body)).Empty());
  }
  EXPECT_EQ(ReadForm("multipart/form-data; boundary=b", bodyOf(fine)).Field("class_id"), "17");
}

}  // namespace
}  // namespace rollbook::form
