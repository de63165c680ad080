// Text written once, in order, to an unnamed temporary file, then read back in pieces: what an answer that is
// built at the database's pace and sent at the client's holds meanwhile, so that memory stays flat whatever
// the answer's size and whoever is slow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fs/fd.h"

namespace rollbook::fs {

// An unnamed file in TMPDIR (default /tmp), readable and writable by this process only, removed by the kernel
// when its last descriptor closes. The error is the system's text.
Result<UniqueFd> OpenTemporaryFile();

class Spool {
 public:
  // A spool in a new temporary file.
  static Result<Spool> Create();

  Spool(Spool&&) noexcept = default;
  Spool& operator=(Spool&&) noexcept = default;

  // Appends `text` at the end.
  Status Append(std::string_view text);
  // Bytes written.
  std::uint64_t Size() const { return size_; }
  // The next piece of what was written, up to `most` bytes, from where the last read ended; empty once all
  // is read.
  Result<std::string> ReadNext(std::size_t most);

 private:
  explicit Spool(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace rollbook::fs
