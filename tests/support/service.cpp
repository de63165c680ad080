#include "support/service.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/keys.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::test {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string AccessTokenFor(std::int64_t user_id, const std::string& role) {
  v1::JWTCustomClaims claims;
  claims.FirstName = "Test";
  claims.LastName = "User";
  claims.Email = "user" + std::to_string(user_id) + "@" + kStaffDomain;
  claims.UserID = user_id;
  claims.Role = role;
  auto now = std::chrono::system_clock::now();
  claims.Registered.exp =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 86400;
  auto token = v1::SignAccessToken(claims, kJwtKey);
  if (!token) throw std::runtime_error("sign token: " + token.error().text);
  return "Bearer " + *token;
}

ServiceOptions DefaultOptions() {
  ServiceOptions options;
  options.env = {
      {"DB_HOST", envOr("DB_HOST", "127.0.0.1")},
      {"DB_PORT", envOr("DB_PORT", "5432")},
      {"DB_USER", envOr("DB_USER", "rollbook")},
      {"DB_PASSWORD", envOr("DB_PASSWORD", "")},
      {"DB_NAME", envOr("DB_NAME", "rollbook")},
      {"PRIVATE_KEY", TestKey().pkcs1_pem},
      {"JWT_KEY", kJwtKey},
      {"STAFF_MAIL_DOMAIN", kStaffDomain},
      {"STUDENT_MAIL_DOMAIN", kStudentDomain},
      {"PORT", std::to_string(FreePort())},
      {"PATH", envOr("PATH", "/usr/bin:/bin")},
  };
  return options;
}

Service::Service(ServiceOptions options) {
  char pattern[] = "/tmp/rollbook-service.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (!options.dotenv.empty()) std::ofstream(dir_ + "/.env", std::ios::binary) << options.dotenv;
  port_ = options.env.contains("PORT") && !options.env["PORT"].empty()
              ? std::atoi(options.env["PORT"].c_str())
              : 5000;

  // Under scripts/test --sanitize the service is built with the sanitizers too: it gets their settings, which
  // make a report end it, whatever environment the test gives it.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr) options.env.try_emplace(name, value);
  }

  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    if (options.descriptor_limit) {
      const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    std::freopen((dir_ + "/stdout").c_str(), "w", stdout);
    std::freopen((dir_ + "/stderr").c_str(), "w", stderr);
    char* argv[] = {const_cast<char*>(ROLLBOOK_BINARY), nullptr};
    ::execve(ROLLBOOK_BINARY, argv, envp.data());
    ::_exit(127);
  }
  if (!options.wait_until_listening) return;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    if (canConnect(port_)) return;
    if (!Running()) throw std::runtime_error("service ended at start-up: " + Stderr());
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("service did not listen: " + Stderr());
}

Service::~Service() {
  if (Running()) {
    Signal(SIGTERM);
    if (Wait(5) < 0) {
      Signal(SIGKILL);
      Wait(5);
    }
  }
  // A sanitizer report may come after the response the test checked, or from a service the test expected to
  // fail: the report itself fails the test.
  std::string err = Stderr();
  for (const char* summary :
       {"SUMMARY: AddressSanitizer", "SUMMARY: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (err.find(summary) != std::string::npos) {
      ADD_FAILURE() << "the service reported:\n" << err;
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Service::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Service::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

bool Service::Running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  return true;
}

int Service::Wait(int seconds) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < deadline;) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(10ms);
  }
  return Running() ? -1 : status_;
}

std::string Service::Stdout() const {
  return readFile(dir_ + "/stdout");
}
std::string Service::Stderr() const {
  return readFile(dir_ + "/stderr");
}

namespace {

bool waitFor(const std::function<std::string()>& output, const std::string& text, int seconds) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < deadline;) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

bool Service::WaitForStdout(const std::string& text, int seconds) const {
  return waitFor([this] { return Stdout(); }, text, seconds);
}

bool Service::WaitForStderr(const std::string& text, int seconds) const {
  return waitFor([this] { return Stderr(); }, text, seconds);
}

}  // namespace rollbook::test
