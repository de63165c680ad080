// Class pictures: a new one is stored under a fresh random name; a replacement keeps the name's identifier
// and takes the new extension.
#include "versions/v1/services/class/picture.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/fs/blocking.h"
#include "platform/fs/file.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {
namespace {

// FILES_PATH is read at each use, so the picture directory can move without a restart.
std::string filesPath() {
  const char* value = std::getenv("FILES_PATH");
  return value == nullptr ? std::string() : std::string(value);
}

// Writes the upload's content to `path`, created or truncated. Copying a body that lies on disk goes to the
// blocking pool, so a large picture does not hold up the event loop.
Task<Status> writeUpload(const UploadedFile& file, const std::string& path) {
  auto out = fs::CreateTruncate(path);
  if (!out) co_return Fail("failed to create file: " + out.error().text);
  auto copy = [&file, fd = out->Get()] {
    return file.body->CopyRange(file.range.offset, file.range.length, fd);
  };
  Status copied;
  if (file.body->Spilled()) {
    copied = co_await fs::RunBlocking(copy);
  } else {
    copied = copy();
  }
  if (!copied) co_return Fail("failed to save file: " + copied.error().text);
  co_return Status{};
}

std::unexpected<Error> unsupported(std::string_view extension) {
  return Fail(fmt::format("unsupported file extension: {}", extension));
}

}  // namespace

std::string_view PictureExtension(std::string_view filename) {
  std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || filename.find_first_of("/\\", dot) != std::string_view::npos)
    return {};
  return filename.substr(dot);
}

bool IsPictureExtension(std::string_view extension) {
  return extension == ".jpg" || extension == ".jpeg" || extension == ".png" || extension == ".gif";
}

Result<std::string> generateUUID() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string& b = *bytes;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  hex.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return hex;
}

Task<Result<std::int64_t>> ClassService::storeNewPicture(const UploadedFile& file) const {
  std::string_view extension = PictureExtension(file.filename);
  if (!IsPictureExtension(extension)) co_return unsupported(extension);
  auto uuid = generateUUID();
  if (!uuid) co_return Fail("failed to name the picture: " + uuid.error().text);
  std::string uuidName = *uuid + std::string(extension);
  if (Status written = co_await writeUpload(file, fs::JoinPath(filesPath(), uuidName)); !written)
    co_return std::unexpected(std::move(written.error()));
  auto id = co_await Model.InsertPicture(uuidName);
  if (!id) co_return Fail("failed to insert picture to db");
  co_return *id;
}

// A new extension is written to its own file first, then the row is pointed at it, then the old file goes:
// a failure on the way never loses the picture that was there.
Task<Result<StoredPicture>> ClassService::pictureToReplace(std::int64_t classID,
                                                           const UploadedFile& file) const {
  std::string_view extension = PictureExtension(file.filename);
  if (!IsPictureExtension(extension)) co_return unsupported(extension);
  auto stored = co_await Model.GetPicturePathByClassID(classID);
  if (!stored) co_return Fail("failed to load picture path from DB: " + stored.error().text);
  co_return std::move(*stored);
}

Task<Status> ClassService::replacePicture(std::int64_t classID, const UploadedFile& file) const {
  auto stored = co_await pictureToReplace(classID, file);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string_view extension = PictureExtension(file.filename);
  std::string_view old_path = stored->path;
  std::string_view old_extension = PictureExtension(old_path);
  std::string_view base = old_path.substr(old_path.find_last_of("/\\") + 1);  // npos + 1 is 0
  base.remove_suffix(std::min(old_extension.size(), base.size()));
  const std::string dir = filesPath();
  const std::string name = std::string(base) + std::string(extension);
  if (Status written = co_await writeUpload(file, fs::JoinPath(dir, name)); !written) co_return written;
  if (extension == old_extension) co_return Status{};
  if (Status updated = co_await Model.UpdatePicturePath(stored->id, name); !updated) {
    (void)fs::Remove(fs::JoinPath(dir, name));  // the row still names the old file, which is in place
    co_return Fail("failed to update picture path in DB: " + updated.error().text);
  }
  // A file that is already gone is no failure: the row names the new one.
  (void)fs::Remove(fs::JoinPath(dir, std::string(base) + std::string(old_extension)));
  co_return Status{};
}

}  // namespace rollbook::v1
