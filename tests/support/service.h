// Runs the real rollbook binary as a child process for black-box tests: its own working directory,
// environment, port and captured output.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace rollbook::test {

struct ServiceOptions {
  std::map<std::string, std::string> env;  // the child's whole environment
  std::string dotenv;                      // written to .env in its working directory unless empty
  bool wait_until_listening = true;
  // When set, the child's descriptor limit, soft and hard, as a machine with that limit would start it.
  std::optional<rlim_t> descriptor_limit;
};

// Settings for a service on a free port against the test database (DB_* from this process's environment),
// with a generated PKCS#1 key, a token key and example mail domains.
ServiceOptions DefaultOptions();

// The token key and mail domains DefaultOptions() uses.
inline constexpr const char* kJwtKey = "integration-test-token-key-of-40-bytes..";
inline constexpr const char* kStaffDomain = "uni.example";
inline constexpr const char* kStudentDomain = "students.uni.example";

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();  // SIGTERM, then wait
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;

  void Signal(int signal);
  // Waits for the process to end (at most `seconds`); its exit status, or 128 + the signal that ended it; -1
  // on time out.
  int Wait(int seconds = 10);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (standard error) holds `text` (at most `seconds`).
  bool WaitForStdout(const std::string& text, int seconds = 5) const;
  bool WaitForStderr(const std::string& text, int seconds = 5) const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port nothing listens on right now.
int FreePort();

// "Bearer <access token>" for the user (address user<id>@kStaffDomain), valid for a day, signed with kJwtKey.
std::string AccessTokenFor(std::int64_t user_id, const std::string& role);

}  // namespace rollbook::test
