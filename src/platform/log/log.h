// The service's own messages on standard error, and the buffered standard output of the request log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rollbook::log {

// "YYYY/MM/DD HH:MM:SS " in local time, followed by the message and a line feed, on standard error.
void Line(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Formats a local date and time as "YYYY/MM/DD<between>HH:MM:SS".
std::string LocalTime(std::chrono::system_clock::time_point when, std::string_view between);

// Collects lines for a file descriptor and writes them in batches from a thread of its own, so a busy service
// makes no write system call per line, yet every line is out within `interval`. Flush() writes what is
// pending at once (before the process ends on a signal, say).
class BufferedOutput {
 public:
  explicit BufferedOutput(int fd, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~BufferedOutput();
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  void Append(std::string_view text);
  void Flush();

 private:
  void Run(std::stop_token stop);
  void WriteOut(std::string& batch);

  const int fd_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards pending_; held for a copy only, never across a write
  std::condition_variable_any wake_;
  std::string pending_;
  std::mutex write_mutex_;  // keeps batches in order when Flush() and the thread race
  std::jthread thread_;
};

}  // namespace rollbook::log
