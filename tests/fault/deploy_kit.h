// The deployment kit (deploy/) as the fault tests use it: the example production settings as an instance's
// settings file, and haproxy run from the kit's own configuration with only its addresses, its certificate
// and its process settings put to loopback use.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace rollbook::test::fault {

// A loopback port that nothing listens on, below the kernel's range for outgoing connections, so that no
// connection's local end can take it while an instance that listens on it is being restarted.
int ListenPort();

// The text of a file of deploy/.
std::string KitFile(const std::string& name);

// The NAME=value statements of deploy/rollbook.env.example, in file order (comments and blank lines left
// out). Throws when a line is neither: the file must read alike to systemd and to the service's .env reader.
std::vector<std::pair<std::string, std::string>> KitSettings();

// deploy/haproxy.cfg with its public TLS bind replaced by a plain bind to 127.0.0.1:front, its server lines
// pointed at 127.0.0.1:<port> in order (names and options kept), its stats socket moved to `socket`, its log
// sent to standard output, and chroot/user/group dropped (the test may run unprivileged). Throws when the
// configuration no longer has exactly one bind and as many servers as ports, so that the kit and the test
// cannot drift apart.
std::string BalancerConfig(int front, const std::vector<int>& servers, const std::string& socket);

// haproxy in the foreground on BalancerConfig(), in a directory of its own; stopped when it ends.
class Balancer {
 public:
  Balancer(int front, const std::vector<int>& servers);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // Each server's state as the stats socket reports it ("UP", "DOWN", "UP 1/2", ...), by server name.
  std::map<std::string, std::string> States() const;
  // One figure of the backend's line of "show stat" (e.g. "wretr", "wredis", "econ", "eresp").
  long BackendStat(const std::string& field) const;
  // Waits (at most `seconds`) until the named server is "UP"; false on time out.
  bool WaitUp(const std::string& server, int seconds) const;
  // What haproxy logged (one line per request) and wrote on standard error.
  std::string Log() const;

 private:
  std::string command(const std::string& line) const;            // a stats socket command's whole answer
  std::vector<std::map<std::string, std::string>> stat() const;  // "show stat": each row by column name
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace rollbook::test::fault
