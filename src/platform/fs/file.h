// The file operations of stored uploads: create, write, copy a range between descriptors, remove, and the
// lexical path join that names where a file goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fs/fd.h"

namespace rollbook::fs {

// Opens `path` for writing, created if missing and truncated if present, with read and write permission for
// everyone less the process's file-creation mask. The error is the system's text ("No such file or
// directory").
Result<UniqueFd> CreateTruncate(const std::string& path);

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
