// A request body that stays in memory while small and moves to an anonymous temporary file once it grows, so
// that the memory a request holds is bounded whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::http {

class RequestBody {
 public:
  // Bodies up to this size are kept in memory.
  static constexpr std::size_t kMemoryLimit = 1024 * 1024;

  RequestBody() = default;
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  ~RequestBody();

  std::uint64_t Size() const { return size_; }

  // Calls `sink` with successive pieces of the body, in order, until the body ends or `sink` returns false.
  Status Read(const std::function<bool(std::string_view)>& sink) const;

  // Appends received bytes; spills to a temporary file when the memory limit is passed.
  Status Append(std::string_view bytes);

 private:
  Status Spill();

  std::string memory_;
  int fd_ = -1;  // the temporary file once spilled; it has no name, so it goes when closed
  std::uint64_t size_ = 0;
};

}  // namespace rollbook::http
