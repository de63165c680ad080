// An uploaded file as the class service takes it: the name the client gave it, its size and its bytes. Where
// the bytes lie (a request body in memory or in a temporary file) is the caller's business, so the service
// knows no HTTP type.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error/error.h"

namespace rollbook::v1 {

struct UploadedFile {
  using Sink = std::function<bool(std::string_view)>;

  std::string_view filename;
  std::uint64_t size = 0;
  // Calls the sink with successive pieces of the file, in order, until the file ends or the sink returns
  // false.
  std::function<Status(const Sink&)> read;
  // Writes the file to the open file `fd` at its position (copied by the kernel where it can be).
  std::function<Status(int fd)> copy_to;
};

}  // namespace rollbook::v1
