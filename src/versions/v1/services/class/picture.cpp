// Class pictures: a new one is stored under a fresh random name; a replacement keeps the name's identifier
// and takes the new extension. Every file is written whole or not at all (fs::PendingFile).
#include "versions/v1/services/class/picture.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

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

// Writes the upload's content to `path` whole or not at all: under a temporary name, flushed, then renamed
// over `path`. Copying and flushing go to the blocking pool, so neither a large picture nor a slow disk holds
// up the event loop. A failure leaves `path` as it was.
Task<Status> writeUpload(const UploadedFile& file, const std::string& path) {
  auto out = fs::PendingFile::Create(path);
  if (!out) co_return Fail("failed to create file: " + out.error().text);
  const std::function<Status()> save = [&file, &out] {
    Status copied = file.copy_to(out->Fd());
    if (!copied) return copied;
    return out->Commit();
  };
  if (Status saved = co_await fs::RunBlocking(save); !saved)
    co_return Fail("failed to save file: " + saved.error().text);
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

// A new picture under a fresh random name; a row that cannot be inserted takes its file with it.
Task<Result<StoredPicture>> ClassService::storeNewPicture(const UploadedFile& file,
                                                          const std::string& dir) const {
  std::string_view extension = PictureExtension(file.filename);
  if (!IsPictureExtension(extension)) co_return unsupported(extension);
  auto uuid = generateUUID();
  if (!uuid) co_return Fail("failed to name the picture: " + uuid.error().text);
  std::string name = *uuid + std::string(extension);
  const std::string path = fs::JoinPath(dir, name);
  if (Status written = co_await writeUpload(file, path); !written)
    co_return std::unexpected(std::move(written.error()));
  auto id = co_await Model.InsertPicture(name);
  if (!id) {
    (void)fs::Remove(path);
    co_return std::unexpected(Restate("failed to insert picture to db", std::move(id.error())));
  }
  co_return StoredPicture{std::move(name), *id};
}

Task<Result<std::int64_t>> ClassService::storeNewPicture(const UploadedFile& file) const {
  auto stored = co_await storeNewPicture(file, filesPath());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return stored->id;
}

Task<Result<std::optional<StoredPicture>>> ClassService::pictureToReplace(std::int64_t classID,
                                                                          const UploadedFile& file) const {
  std::string_view extension = PictureExtension(file.filename);
  if (!IsPictureExtension(extension)) co_return unsupported(extension);
  auto stored = co_await Model.GetPicturePathByClassID(classID);
  if (!stored) co_return Fail("failed to load picture path from DB: " + stored.error().text);
  co_return std::move(*stored);
}

// A class without a picture gets one as a create stores it, then the class row points at it; when that
// fails, the new row and file go again.
Task<Status> ClassService::addPicture(Attribution& who, std::int64_t classID,
                                      const UploadedFile& file) const {
  const std::string dir = filesPath();
  auto stored = co_await storeNewPicture(file, dir);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (Status set = co_await Model.SetPicture(who, classID, stored->id); !set) {
    (void)co_await Model.DeletePicture(stored->id);
    (void)fs::Remove(fs::JoinPath(dir, stored->path));
    co_return std::unexpected(Wrap("failed to set the class's picture: ", std::move(set.error())));
  }
  co_return Status{};
}

// The picture keeps its name's identifier and takes the upload's extension. The same extension is one rename
// over the old file. A new extension is written to its own file first, then the row is pointed at it, then
// the old file goes: a failure on the way never loses the picture that was there. The row is updated in both
// cases, with the same name for the same extension, so that history records every replacement.
Task<Status> ClassService::replacePicture(Attribution& who, std::int64_t classID,
                                          const UploadedFile& file) const {
  auto stored = co_await pictureToReplace(classID, file);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return co_await addPicture(who, classID, file);
  const StoredPicture& old = **stored;
  std::string_view extension = PictureExtension(file.filename);
  std::string_view old_path = old.path;
  std::string_view old_extension = PictureExtension(old_path);
  std::string_view base = old_path.substr(old_path.find_last_of("/\\") + 1);  // npos + 1 is 0
  base.remove_suffix(std::min(old_extension.size(), base.size()));
  const std::string dir = filesPath();
  const std::string name = std::string(base) + std::string(extension);
  if (Status written = co_await writeUpload(file, fs::JoinPath(dir, name)); !written) co_return written;
  if (Status updated = co_await Model.UpdatePicturePath(who, old.id, name); !updated) {
    // With another extension the row still names the old file, which is in place; with the same, the new
    // file is in place and stays, unrecorded.
    if (extension != old_extension) (void)fs::Remove(fs::JoinPath(dir, name));
    co_return Fail("failed to update picture path in DB: " + updated.error().text);
  }
  if (extension == old_extension) co_return Status{};
  // A file that is already gone is no failure: the row names the new one.
  (void)fs::Remove(fs::JoinPath(dir, std::string(base) + std::string(old_extension)));
  co_return Status{};
}

}  // namespace rollbook::v1
