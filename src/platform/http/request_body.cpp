#include "platform/http/request_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace rollbook::http {
namespace {

std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// An unnamed file in the temporary directory, removed by the kernel when closed.
int openTemporaryFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("write request body"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

RequestBody::RequestBody(RequestBody&& other) noexcept
    : memory_(std::move(other.memory_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)) {}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    memory_ = std::move(other.memory_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RequestBody::~RequestBody() {
  if (fd_ >= 0) ::close(fd_);
}

Status RequestBody::Append(std::string_view bytes) {
  if (fd_ < 0 && memory_.size() + bytes.size() > kMemoryLimit) {
    if (auto spilled = Spill(); !spilled) return spilled;
  }
  size_ += bytes.size();
  if (fd_ < 0) {
    memory_.append(bytes);
    return {};
  }
  return writeAll(fd_, bytes);
}

Status RequestBody::Spill() {
  fd_ = openTemporaryFile();
  if (fd_ < 0) return Fail(errnoText("open temporary file for request body"));
  Status written = writeAll(fd_, memory_);
  std::string().swap(memory_);
  return written;
}

Status RequestBody::Read(const std::function<bool(std::string_view)>& sink) const {
  if (fd_ < 0) {
    if (!memory_.empty()) sink(memory_);
    return {};
  }
  std::array<char, 64 * 1024> chunk;
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("read request body"));
    }
    if (n == 0 || !sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return {};
    offset += n;
  }
}

}  // namespace rollbook::http
