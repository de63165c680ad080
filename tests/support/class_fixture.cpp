#include "support/class_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace rollbook::test {

namespace fs = std::filesystem;

std::string ClassApiTest::root_;
std::string ClassApiTest::pictures_;

void ClassApiTest::StartService(const std::map<std::string, std::string>& settings) {
  char pattern[] = "/tmp/rollbook-class-files.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  pictures_ = root_ + "/pictures";
  ServiceOptions options = DefaultOptions();
  options.env["FILES_PATH"] = pictures_;
  for (const auto& [name, value] : settings) options.env[name] = value;
  mode_t previous = ::umask(kServiceUmask);  // the child inherits it
  try {
    service_ = new Service(std::move(options));
  } catch (...) {
    ::umask(previous);
    throw;
  }
  ::umask(previous);
}

void ClassApiTest::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ClassApiTest::SetUp() {
  ApiTest::SetUp();
  fs::remove_all(pictures_);
  fs::create_directory(pictures_);
  SeedUsers();
}

void ClassApiTest::SeedUsers() {
  db_.Exec(PeopleSql({kTeacher, kAdmin, kTao, kCat, kAnn, kBob, kStaff, kUma, kEve}) + R"sql(
    SELECT setval(pg_get_serial_sequence(t, 'id'), 1000)
      FROM unnest(ARRAY['"user"', 'picture', 'class', 'section', '"group"', 'class_student']) AS t;
  )sql");
}

std::vector<FormPart> ClassApiTest::Fields(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
  std::vector<FormPart> parts;
  for (const auto& [name, value] : fields)
    if (value) parts.push_back({name, *value, std::nullopt});
  return parts;
}

HttpResponse ClassApiTest::SendClassForm(const std::string& method, const std::string& token,
                                         const std::vector<FormPart>& parts) {
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authentication: " + token);
  return SendForm(method, Url("/v1/class"), parts, headers);
}

std::map<std::string, std::string> ClassApiTest::PictureFiles() {
  std::map<std::string, std::string> files;
  if (!fs::exists(pictures_)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(pictures_)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    files[entry.path().filename().string()] = content.str();
  }
  return files;
}

std::optional<mode_t> ClassApiTest::PictureMode(const std::string& name) {
  struct stat st {};
  if (::stat((pictures_ + "/" + name).c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void ClassApiTest::WritePicture(const std::string& name, const std::string& content) {
  std::ofstream(pictures_ + "/" + name, std::ios::binary) << content;
}

std::string ClassApiTest::ErrorOf(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object() || value.as_object().size() != 1 || !value.as_object().contains("error") ||
      !value.as_object().at("error").is_string()) {
    ADD_FAILURE() << "not an error body: " << body;
    return {};
  }
  EXPECT_EQ(body, boost::json::serialize(value)) << "not compact";
  return std::string(value.as_object().at("error").as_string());
}

void ClassApiTest::SyncStdout() {
  static int markers = 0;
  const std::string path = "/v1/stdout-mark-" + std::to_string(++markers);
  Send("GET", Url(path));
  EXPECT_TRUE(service_->WaitForStdout(path + "\"", 10)) << "no log line for " << path;
}

std::size_t ClassApiTest::StdoutMark() {
  SyncStdout();
  return service_->Stdout().size();
}

std::vector<std::string> ClassApiTest::TraceLinesSince(std::size_t mark) {
  SyncStdout();
  const std::string out = service_->Stdout();
  std::vector<std::string> lines;
  std::size_t start = mark;
  if (start > 0 && out[start - 1] != '\n') start = out.find('\n', start) + 1;  // only whole lines
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = out.substr(start, end - start);
    if (line.starts_with("Executing query:")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

RowSet ClassApiTest::Tables() {
  RowSet all;
  for (const char* sql :
       {"SELECT 'class', * FROM class ORDER BY id", "SELECT 'picture', * FROM picture ORDER BY id",
        "SELECT 'section', * FROM section ORDER BY id", "SELECT 'group', * FROM \"group\" ORDER BY id",
        "SELECT 'class_student', * FROM class_student ORDER BY id",
        "SELECT 'user', * FROM \"user\" ORDER BY id", "SELECT 'student', * FROM student ORDER BY user_id"}) {
    RowSet rows = db_.Rows(sql);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

}  // namespace rollbook::test
