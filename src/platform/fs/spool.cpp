/*
 * Keeps text in an unnamed temporary file: appends write at the descriptor's own position, while
 * reads use pread at a separate offset, so reading never moves where the next append lands. The
 * written and read counts bound each piece.
 */
#include "platform/fs/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs/file.h"

namespace rollbook::fs {

Result<UniqueFd> OpenTemporaryFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  UniqueFd fd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return Fail(std::strerror(errno));
  return fd;
}

Result<Spool> Spool::Create() {
  auto fd = OpenTemporaryFile();
  if (!fd) return Fail("open temporary file: " + fd.error().text);
  return Spool(std::move(*fd));
}

Status Spool::Append(std::string_view text) {
  if (Status written = WriteAll(fd_.Get(), text); !written)
    return Fail("write temporary file: " + written.error().text);
  size_ += text.size();
  return {};
}

Result<std::string> Spool::ReadNext(std::size_t most) {
  // With 10 bytes written, 8 read and `most` 4, the piece is 2 bytes; with all read it is empty
  // and the loop is skipped.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(most, size_ - read_)), '\0');
  std::size_t filled = 0;
  while (filled < piece.size()) {
    const ssize_t n =
        ::pread(fd_.Get(), piece.data() + filled, piece.size() - filled, static_cast<off_t>(read_ + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read temporary file: ") + std::strerror(errno));
    if (n == 0) return Fail("read temporary file: unexpected end of file");
    filled += static_cast<std::size_t>(n);
  }
  // Advanced only once the piece is full, so after a failed read the next call starts at the same
  // offset.
  read_ += filled;
  return piece;
}

}  // namespace rollbook::fs
