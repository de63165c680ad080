/*
 * Gathers a request body in a string while it fits kMemoryLimit and otherwise in a temporary file,
 * then gives ranges of it back from whichever holds them. Expect and Append both reach the file
 * through Spill, and the bytes never move back. ReadRange reads at explicit offsets, so the file's
 * own position stays where the next append must write.
 */
#include "platform/http/request_body.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/file.h"
#include "platform/fs/spool.h"

namespace rollbook::http {
namespace {

std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

Status RequestBody::Expect(std::optional<std::uint64_t> size) {
  // An unknown size passes too; Append then spills once the bytes prove too many.
  if (!size || *size <= kMemoryLimit || file_) return {};
  return Spill();
}

Status RequestBody::Append(std::string_view bytes) {
  // The first failure sticks: a failed write may have left part of a piece in the file, so nothing
  // may follow it.
  if (failure_) return std::unexpected(*failure_);
  Status appended;
  // Tested before the bytes are added: with 1,048,000 held, 1,000 more would pass 1,048,576, so
  // the held bytes move to disk first.
  if (!file_ && memory_.size() + bytes.size() > kMemoryLimit) appended = Spill();
  if (appended && !file_) {
    memory_.append(bytes);
  } else if (appended) {
    appended = fs::WriteAll(file_.Get(), bytes);
    if (!appended) appended = Fail("write request body: " + appended.error().text);
  }
  if (!appended) {
    failure_ = appended.error();
    return appended;
  }
  size_ += bytes.size();
  return {};
}

Status RequestBody::Spill() {
  auto file = fs::OpenTemporaryFile();
  if (!file) {
    failure_ = Fail("open temporary file for request body: " + file.error().text).error();
    return std::unexpected(*failure_);
  }
  file_ = std::move(*file);
  Status written = fs::WriteAll(file_.Get(), memory_);
  // The swap releases the string's storage, which clear() would keep.
  std::string().swap(memory_);
  if (!written) failure_ = Fail("write request body: " + written.error().text).error();
  return written;
}

Status RequestBody::Read(const std::function<bool(std::string_view)>& sink) const {
  return ReadRange(0, size_, sink);
}

Status RequestBody::checkRange(std::uint64_t offset, std::uint64_t length) const {
  // Subtracting avoids the wrap-around that offset + length could suffer; the first test keeps the
  // difference from going below zero.
  if (offset > size_ || length > size_ - offset) return Fail("range past the end of the request body");
  return {};
}

Status RequestBody::ReadRange(std::uint64_t offset, std::uint64_t length,
                              const std::function<bool(std::string_view)>& sink) const {
  if (Status in = checkRange(offset, length); !in) return in;
  if (!file_) {
    if (length > 0) sink(std::string_view(memory_).substr(offset, length));
    return {};
  }
  std::array<char, 64 * 1024> chunk;
  while (length > 0) {
    ssize_t n = ::pread(file_.Get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), length),
                        static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText("read request body"));
    }
    // Fewer bytes than size_ promised; without this return the loop would never end.
    if (n == 0) return Fail("read request body: unexpected end of file");
    if (!sink(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return {};
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Status RequestBody::CopyRange(std::uint64_t offset, std::uint64_t length, int out) const {
  if (Status in = checkRange(offset, length); !in) return in;
  if (!file_) return fs::WriteAll(out, std::string_view(memory_).substr(offset, length));
  return fs::CopyRange(file_.Get(), offset, length, out);
}

}  // namespace rollbook::http
