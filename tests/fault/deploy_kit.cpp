/*
 * Turns the deployment kit's files into something a test can run on loopback: the settings example
 * is parsed into pairs, and the haproxy configuration is rewritten line by line. Balancer writes
 * the rewritten text to a temporary directory, forks haproxy on it, and returns from its
 * constructor once the stats socket answers. Its stats queries go through command(), which opens a
 * new connection each time, and stat() turns the CSV answer into the rows that the public queries
 * read. Kit text that breaks the parsers' rules raises std::runtime_error, while a stats query
 * that cannot connect yields empty text.
 */
#include "fault/deploy_kit.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rollbook::test::fault {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Empty fields inside the text are kept, so that columns stay aligned, but a trailing separator
// adds none: "a,,b," gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) out.push_back(field);
  return out;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The space after the word is part of the match, so "server a" counts as a server line and
// "server-template a" does not.
bool startsWithWord(const std::string& text, const std::string& word) {
  return text.starts_with(word + " ");
}

bool isName(const std::string& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// "server <name> <address> <options...>" with the address replaced.
std::string pointServer(const std::string& line, int port) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() < 3) throw std::runtime_error("haproxy.cfg: a server line without an address: " + line);
  // Word 2 is the address, which is dropped; the options from word 3 on are joined with single
  // spaces.
  std::string out = "    server " + words[1] + " 127.0.0.1:" + std::to_string(port);
  for (size_t i = 3; i < words.size(); ++i) out += " " + words[i];
  return out;
}

}  // namespace

int ListenPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // An unreadable or very low range falls back to 32768. Any accepted value leaves at least 2001
  // candidates: 12001 gives 10000 to 12000.
  if (low <= 12000) low = 32768;
  static std::mt19937 random(std::random_device{}());
  for (;;) {
    const int port = std::uniform_int_distribution<int>(10000, low - 1)(random);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind is only a probe. The socket is closed before the port is returned, so the port is
    // not reserved for the caller.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

std::string KitFile(const std::string& name) {
  return readAll(std::string(ROLLBOOK_DEPLOY_DIR) + "/" + name);
}

std::vector<std::pair<std::string, std::string>> KitSettings() {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const std::string& line : lines(KitFile("rollbook.env.example"))) {
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    std::string name = line.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    // Values with blanks, quotes, "$", a backslash or "#" are refused because readers of such
    // files may treat them differently. An empty value is accepted, and "A=b=c" gives the value
    // "b=c".
    if (equals == std::string::npos || !isName(name) ||
        value.find_first_of(" \t\"'$\\#") != std::string::npos)
      throw std::runtime_error("rollbook.env.example: not a plain NAME=value line: " + line);
    settings.emplace_back(name, value);
  }
  return settings;
}

std::string BalancerConfig(int front, const std::vector<int>& servers, const std::string& socket) {
  std::string out;
  int binds = 0;
  size_t next_server = 0;
  for (const std::string& line : lines(KitFile("haproxy.cfg"))) {
    const std::string word = trimmed(line);
    if (startsWithWord(word, "chroot") || startsWithWord(word, "user") || startsWithWord(word, "group"))
      continue;
    if (startsWithWord(word, "bind")) {
      ++binds;
      out += "    bind 127.0.0.1:" + std::to_string(front) + "\n";
    } else if (startsWithWord(word, "server")) {
      // Checked before servers[next_server++] so that a surplus line cannot index past the end:
      // with two ports, the third server line throws here. Too few lines are caught after the
      // loop.
      if (next_server == servers.size())
        throw std::runtime_error("haproxy.cfg has more servers than the test");
      out += pointServer(word, servers[next_server++]) + "\n";
    } else if (startsWithWord(word, "stats") && word.find("socket") != std::string::npos) {
      out += "    stats socket " + socket + " mode 600 level admin\n";
    } else if (startsWithWord(word, "log") && !startsWithWord(word, "log global")) {
      out += "    log stdout format raw local0\n";
    } else {
      out += line + "\n";
    }
  }
  if (binds != 1 || next_server != servers.size())
    throw std::runtime_error("haproxy.cfg: want one bind and " + std::to_string(servers.size()) +
                             " servers, found " + std::to_string(binds) + " and " +
                             std::to_string(next_server));
  return out;
}

Balancer::Balancer(int front, const std::vector<int>& servers) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/rollbook-haproxy.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string config = dir_ + "/haproxy.cfg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // haproxy is started.
  std::ofstream(config) << BalancerConfig(front, servers, dir_ + "/admin.sock");

  // The -db option keeps haproxy in the foreground, so pid_ stays the process that the destructor
  // signals and waits for.
  pid_ = ::fork();
  if (pid_ == 0) {
    std::freopen((dir_ + "/log").c_str(), "w", stdout);
    std::freopen((dir_ + "/log").c_str(), "a", stderr);
    // Debian installs it in /usr/sbin, which an unprivileged PATH may lack.
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (path + ":/usr/sbin:/sbin").c_str(), 1);
    ::execlp("haproxy", "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
    // Standard error already goes to the log file, so the parent's exception carries this text
    // when it reaps the child.
    std::fprintf(stderr, "exec haproxy: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("haproxy ended at start:\n" + Log());
    }
    // The socket file can exist before haproxy answers on it, so readiness also needs a non-empty
    // reply.
    if (std::filesystem::exists(dir_ + "/admin.sock") && !command("show info").empty()) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("haproxy did not open its stats socket:\n" + Log());
}

Balancer::~Balancer() {
  // The guard matters because kill with pid -1 would signal every process the test is allowed to
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Balancer::command(const std::string& line) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/admin.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[8192];
      // haproxy closes the connection after answering a single command, so reading until recv
      // returns 0 collects the whole answer.
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::vector<std::map<std::string, std::string>> Balancer::stat() const {
  // "show stat" is CSV under a "# pxname,svname,..." header: one row per frontend, server and backend.
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> table = lines(command("show stat"));
  if (table.empty() || !table[0].starts_with("# ")) return rows;
  std::vector<std::string> header = split(table[0].substr(2), ',');
  for (size_t i = 1; i < table.size(); ++i) {
    std::vector<std::string> fields = split(table[i], ',');
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < std::min(header.size(), fields.size()); ++c) row[header[c]] = fields[c];
    // The blank line that ends the CSV has no fields and so yields an empty row, which is dropped.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> Balancer::States() const {
  // Keyed by server name alone: if two backends had a server of the same name, the later row would
  // win.
  std::map<std::string, std::string> states;
  for (auto& row : stat())
    if (row["svname"] != "FRONTEND" && row["svname"] != "BACKEND") states[row["svname"]] = row["status"];
  return states;
}

// An empty or unknown column counts as 0, and -1 means that no backend row was found, as when the
// stats query fails. A column holding text, such as "status", makes std::stol throw.
long Balancer::BackendStat(const std::string& field) const {
  for (auto& row : stat())
    if (row["svname"] == "BACKEND") return row[field].empty() ? 0 : std::stol(row[field]);
  return -1;
}

bool Balancer::WaitUp(const std::string& server, int seconds) const {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // The match is exact, so "UP 1/2", a server partway through failing its checks, is still
    // waited on. An unknown name reads as an empty state and runs into the time limit.
    if (States()[server] == "UP") return true;
  }
  return false;
}

std::string Balancer::Log() const {
  try {
    return readAll(dir_ + "/log");
  } catch (const std::runtime_error&) {
    // A missing log reads as empty, so the constructor can still build its own error messages from
    // it.
    return {};
  }
}

}  // namespace rollbook::test::fault
