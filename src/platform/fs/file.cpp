#include "platform/fs/file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace rollbook::fs {
namespace {

std::unexpected<Error> systemError() {
  return Fail(std::strerror(errno));
}

// Moves up to `length` bytes with one kernel call; the count moved (0 at the source's end), or -1 with errno.
using KernelCopy = ssize_t (*)(int in, off_t* offset, int out, std::size_t length);

ssize_t copyFileRange(int in, off_t* offset, int out, std::size_t length) {
  return ::copy_file_range(in, offset, out, nullptr, length, 0);
}
ssize_t sendFile(int in, off_t* offset, int out, std::size_t length) {
  return ::sendfile(out, in, offset, length);
}
ssize_t readWrite(int in, off_t* offset, int out, std::size_t length) {
  std::array<char, 64 * 1024> chunk;
  ssize_t n = ::pread(in, chunk.data(), std::min(length, chunk.size()), *offset);
  if (n <= 0) return n;
  if (!WriteAll(out, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return -1;
  *offset += n;
  return n;
}

// Whether a kernel copy call cannot serve this pair of files at all, so the next way should be tried.
bool unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// The directory part of `path` ("." for a bare name) and the name after it.
std::pair<std::string, std::string_view> splitPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {std::string(slash == 0 ? "/" : path.substr(0, slash)), path.substr(slash + 1)};
}

// A name that no other pending file of any process has: hidden, the final name, this process's id and a
// count. A file left behind by a crash keeps its name out of the way, and O_EXCL refuses to reuse it.
std::string temporaryName(std::string_view dir, std::string_view name) {
  static std::atomic<std::uint64_t> count{0};
  std::string temp = ".";
  temp += name;
  temp += '.';
  temp += std::to_string(::getpid());
  temp += '.';
  temp += std::to_string(count.fetch_add(1, std::memory_order_relaxed));
  temp += ".tmp";
  return JoinPath(dir, temp);
}

// Makes a rename within `dir` survive a crash. Best effort: the file is in place either way, and a caller
// could not undo the rename safely.
void syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.Get());
}

}  // namespace

Result<PendingFile> PendingFile::Create(std::string path) {
  auto [dir, name] = splitPath(path);
  for (;;) {
    std::string temp = temporaryName(dir, name);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return PendingFile(std::move(path), std::move(temp), std::move(fd));
    if (errno != EEXIST) return systemError();
  }
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() {
  fd_.Reset();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
  temp_.clear();
}

Status PendingFile::Commit() {
  Status done = ::fsync(fd_.Get()) == 0 ? Status{} : systemError();
  fd_.Reset();
  if (done && ::rename(temp_.c_str(), path_.c_str()) != 0) done = systemError();
  if (!done) {
    discard();
    return done;
  }
  temp_.clear();
  syncDirectory(splitPath(path_).first);
  return {};
}

Result<UniqueFd> CreateTruncate(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return systemError();
  return fd;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status CopyRange(int in, std::uint64_t offset, std::uint64_t length, int out) {
  constexpr KernelCopy kWays[] = {copyFileRange, sendFile, readWrite};
  off_t position = static_cast<off_t>(offset);
  std::uint64_t left = length;
  std::size_t way = 0;
  while (left > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = kWays[way](in, &position, out, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only before the first byte moved: a failure midway is a real one, not a missing kernel feature.
      if (left == length && way + 1 < std::size(kWays) && unsupported(errno)) {
        ++way;
        continue;
      }
      return systemError();
    }
    if (n == 0) return Fail("unexpected end of the uploaded content");
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return systemError();
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (!dir.empty()) {
    joined.assign(dir);
    joined += '/';
  }
  joined += name;
  const bool absolute = joined.starts_with('/');
  std::string out = absolute ? "/" : "";
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace rollbook::fs
