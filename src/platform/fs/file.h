// The file operations of stored uploads: create, write under a temporary name and put in place, copy a range
// between descriptors, remove, and the lexical path join that names where a file goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/fs/fd.h"

namespace rollbook::fs {

// Opens `path` for writing, created if missing and truncated if present, with read and write permission for
// everyone less the process's file-creation mask. The error is the system's text ("No such file or
// directory").
Result<UniqueFd> CreateTruncate(const std::string& path);

// A file written under a temporary name beside its final path and put in place by Commit: whoever opens the
// final path finds the file that was there before or the whole new one, never a part of it. A file that is
// never committed is removed when its owner goes, so a failure on the way leaves the final path as it was.
class PendingFile {
 public:
  // Creates the temporary file in the final path's directory (the rename that puts it in place works only
  // within one file system), with read and write permission for everyone less the file-creation mask. The
  // error is the system's text ("No such file or directory").
  static Result<PendingFile> Create(std::string path);

  PendingFile(PendingFile&& other) noexcept
      : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Where the content goes until Commit.
  int Fd() const { return fd_.Get(); }
  // Flushes the content to the disk, then renames the file over the final path, replacing a file there. A
  // failure removes the temporary file and leaves the final path as it was.
  Status Commit();

 private:
  PendingFile(std::string path, std::string temp, UniqueFd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  // Closes and removes the temporary file, if there still is one.
  void discard();

  std::string path_;
  std::string temp_;  // empty once committed or removed
  UniqueFd fd_;
};

// Writes all of `bytes` at the descriptor's position, retrying short writes.
Status WriteAll(int fd, std::string_view bytes);

// Copies `length` bytes of `in` from `offset` to `out` at its position, in the kernel where it can
// (copy_file_range, then sendfile), else through a buffer. A source shorter than the range is an error.
Status CopyRange(int in, std::uint64_t offset, std::uint64_t length, int out);

// Removes the file at `path`.
Status Remove(const std::string& path);

// `dir` and `name` joined with one "/" between them, cleaned of doubled separators, "." elements and a
// trailing "/". An empty `dir` leaves `name` alone (relative to the working directory). ".." is kept as
// written: resolving it by text could point elsewhere than the file system would.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace rollbook::fs
