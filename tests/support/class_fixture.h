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
#include "support/people.h"

namespace rollbook::test {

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
  // The people from the teacher to Eve (support/people.h).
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
