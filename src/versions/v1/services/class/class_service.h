// The operations of classes: creating one with its picture and roster, and editing one, which may replace the
// picture and reconcile the roster with a new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/task.h"
#include "platform/form/multipart_reader.h"
#include "platform/http/request_body.h"
#include "versions/v1/models/class/class_model.h"
#include "versions/v1/models/utils/mail_domains.h"
#include "versions/v1/models/utils/utils_model.h"

namespace rollbook::v1 {

// An uploaded file: the name the client sent and where its content lies in the request body.
struct UploadedFile {
  std::string_view filename;
  const http::RequestBody* body = nullptr;
  form::BodyRange range;
};

class ClassService {
 public:
  ClassService(ClassModel& model, UtilsModel& utils, const MailDomains& domains)
      : Model(model), Utils(utils), domains_(domains) {}

  // Stores the picture, inserts the class and imports the roster, in that order; the first failure ends it
  // and what was written before stays. Arguments are borrowed until the returned task completes.
  Task<Status> CreateClass(std::int64_t courseID, std::string_view name, std::int64_t semester,
                           std::int64_t year, std::optional<UploadedFile> pictureFile,
                           std::optional<UploadedFile> csvFile, std::int64_t creatorUserID) const;
  // Replaces the picture, updates the fields and reconciles the roster, in that order, as CreateClass.
  Task<Status> EditClass(std::int64_t id, std::optional<UploadedFile> pictureFile,
                         std::optional<UploadedFile> csvFile, const ClassUpdates& updates) const;

  ClassModel& Model;
  UtilsModel& Utils;

 private:
  Task<Result<std::int64_t>> storeNewPicture(const UploadedFile& file) const;
  Task<Status> replacePicture(std::int64_t classID, const UploadedFile& file) const;
  Task<Status> importRoster(std::int64_t classID, const UploadedFile& file) const;
  Task<Status> reconcileRoster(std::int64_t classID, const UploadedFile& file) const;

  const MailDomains& domains_;
};

}  // namespace rollbook::v1
