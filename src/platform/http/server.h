// The HTTP/1.1 engine: accepts connections, reads requests, runs the route table with the request log and
// crash recovery around every handler, and writes the answers. Keep-alive; no time limits; no body size limit
// (large bodies go to disk).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.h"
#include "platform/http/router.h"
#include "platform/log/log.h"

namespace rollbook::http {

class Server {
 public:
  // Serves on `io`. Request log lines go to `request_log`; crash reports to standard error.
  Server(boost::asio::io_context& io, const Router& router, log::BufferedOutput& request_log, bool color);
  ~Server();

  // Listens on `port` of every local address; fails when the port cannot be listened on.
  Status Listen(std::string_view port);
  std::string_view LocalAddress() const;

  // Serves on `threads` threads; SIGINT and SIGTERM flush the request log and end the process as the signal
  // would have. Returns only when the io_context is stopped.
  void Run(unsigned threads);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rollbook::http
