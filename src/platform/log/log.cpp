#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace rollbook::log {
namespace {

// Writes all of `text`, retrying short writes and interruptions; gives up silently on any other error (there
// is nowhere left to report a failure of the log itself).
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Past this much pending output the writer thread is woken early, so memory stays bounded under a flood.
constexpr std::size_t kEagerFlushBytes = 256 * 1024;

}  // namespace

std::string LocalTime(std::chrono::system_clock::time_point when, std::string_view between) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Line(std::string_view message) {
  std::string line = LocalTime(std::chrono::system_clock::now(), " ");
  line += ' ';
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Line(message);
  std::fflush(stdout);
  std::_Exit(1);
}

BufferedOutput::BufferedOutput(int fd, std::chrono::milliseconds interval)
    : fd_(fd), interval_(interval), thread_([this](std::stop_token stop) { Run(stop); }) {}

BufferedOutput::~BufferedOutput() {
  thread_.request_stop();
  thread_.join();
  Flush();
}

void BufferedOutput::Append(std::string_view text) {
  bool eager = false;
  {
    std::lock_guard lock(mutex_);
    pending_.append(text);
    eager = pending_.size() >= kEagerFlushBytes;
  }
  if (eager) wake_.notify_one();
}

void BufferedOutput::Flush() {
  std::string batch;
  WriteOut(batch);
}

void BufferedOutput::WriteOut(std::string& batch) {
  std::lock_guard write_lock(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
  }
  writeAll(fd_, batch);
  batch.clear();
}

void BufferedOutput::Run(std::stop_token stop) {
  std::string batch;  // swapped with pending_, so both buffers keep their capacity
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, stop, interval_, [this] { return pending_.size() >= kEagerFlushBytes; });
    }
    WriteOut(batch);
  }
}

}  // namespace rollbook::log
