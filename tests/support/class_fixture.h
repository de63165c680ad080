// A fixture for the class routes POST and PATCH /v1/class: its own service, whose FILES_PATH names a fresh
// picture directory and whose file-creation mask is an unusual one, an emptied database and picture directory
// per test, the users that every class test needs, and helpers for forms, stored pictures and the query
// trace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace rollbook::test {

// Users of SeedUsers(). Students' addresses are under the student mail domain.
inline constexpr std::int64_t kTeacher = 1;  // teacher@uni.example, a teacher
inline constexpr std::int64_t kAdmin = 2;    // admin@uni.example, an administrator
inline constexpr std::int64_t kTao = 3;      // tao@..., student 6400003, assists class 7
inline constexpr std::int64_t kCat = 4;      // cat@..., student 6400004, assists nothing
inline constexpr std::int64_t kAnn = 5;      // ann@..., student 6400005
inline constexpr std::int64_t kBob = 6;      // bob@..., student 6400006
inline constexpr std::int64_t kStaff = 7;    // staff@uni.example, neither student nor teacher
inline constexpr std::int64_t kUma = 8;      // uma@..., student 6400008, assists class 8
inline constexpr std::int64_t kEve = 9;      // eve@..., a user without a student row

// The file-creation mask the service runs with, and so the mode of every picture file it creates.
inline constexpr mode_t kServiceUmask = 002;
inline constexpr mode_t kPictureMode = 0666 & ~kServiceUmask;

class ClassApiTest : public ApiTest {
 protected:
  static void SetUpTestSuite() { StartService({}); }
  static void TearDownTestSuite();
  // Starts the suite's service with DefaultOptions(), the picture directory and `settings` over them; a suite
  // that needs other settings calls it from its own SetUpTestSuite.
  static void StartService(const std::map<std::string, std::string>& settings);
  // Empties the database and the picture directory, seeds the users and moves every id sequence past the
  // seeded ids.
  void SetUp() override;
  void SeedUsers();

  // The fields of a form, leaving out those that are nullopt.
  static std::vector<FormPart> Fields(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);
  static FormPart File(const std::string& name, const std::string& filename, const std::string& content) {
    return {name, content, filename};
  }
  // Sends a multipart form to /v1/class with `token` in the Authentication header (none when empty).
  static HttpResponse SendClassForm(const std::string& method, const std::string& token,
                                    const std::vector<FormPart>& parts);

  // The picture directory; its files by name with their content; a file's permission bits; writing a file.
  static std::string PicturesDir() { return pictures_; }
  static std::map<std::string, std::string> PictureFiles();
  static std::optional<mode_t> PictureMode(const std::string& name);
  static void WritePicture(const std::string& name, const std::string& content);

  // The `error` member of an error body, which must be a compact object with that one member.
  static std::string ErrorOf(const std::string& body);

  // Standard output is written in batches: both of these first send a request of their own and wait for its
  // log line, so that everything the requests before it printed is there.
  // The size of the service's standard output, to mark where the output of the next requests starts.
  static std::size_t StdoutMark();
  // The query trace lines ("Executing query: ...") that stand as whole lines on the service's standard output
  // after `mark`.
  static std::vector<std::string> TraceLinesSince(std::size_t mark);

  // Rows of the class, picture, section, group and membership tables, for comparing whole states.
  RowSet Tables();

 private:
  static void SyncStdout();
  static std::string root_;
  static std::string pictures_;
};

}  // namespace rollbook::test
