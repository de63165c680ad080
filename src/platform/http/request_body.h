// A request body that stays in memory while small and moves to an anonymous temporary file once it grows, so
// that the memory a request holds is bounded whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fs/fd.h"

namespace rollbook::http {

class RequestBody {
 public:
  // Bodies up to this size are kept in memory.
  static constexpr std::size_t kMemoryLimit = 1024 * 1024;

  RequestBody() = default;
  RequestBody(RequestBody&&) noexcept = default;
  RequestBody& operator=(RequestBody&&) noexcept = default;

  std::uint64_t Size() const { return size_; }
  // Whether the body lives in a temporary file.
  bool Spilled() const { return static_cast<bool>(file_); }

  // Announces the size the body will have when the request says it: a body that will not fit in memory goes
  // to disk from its first byte.
  Status Expect(std::optional<std::uint64_t> size);

  // Calls `sink` with successive pieces of the body, in order, until the body ends or `sink` returns false.
  Status Read(const std::function<bool(std::string_view)>& sink) const;
  // The same for `length` bytes from `offset`; a range past the end is an error.
  Status ReadRange(std::uint64_t offset, std::uint64_t length,
                   const std::function<bool(std::string_view)>& sink) const;
  // Writes `length` bytes from `offset` to `out` at its position, copied by the kernel where the body is on
  // disk. A range past the end is an error.
  Status CopyRange(std::uint64_t offset, std::uint64_t length, int out) const;

  // Appends received bytes; spills to a temporary file when the memory limit is passed. After a failure the
  // body is incomplete and Failure() says why.
  Status Append(std::string_view bytes);
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  Status Spill();
  Status checkRange(std::uint64_t offset, std::uint64_t length) const;

  std::string memory_;
  fs::UniqueFd file_;  // the temporary file once spilled; it has no name, so it goes when closed
  std::uint64_t size_ = 0;
  std::optional<Error> failure_;
};

}  // namespace rollbook::http
