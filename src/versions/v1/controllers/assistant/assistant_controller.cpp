#include "versions/v1/controllers/assistant/assistant_controller.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json_writer.h"
#include "platform/json/query_int.h"
#include "versions/v1/controllers/common/class_rights.h"
#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgMissingClassID = "Missing class_id";
constexpr std::string_view kMsgInvalidClassID = "Invalid class_id";
constexpr std::string_view kMsgInvalidRequest = "Invalid request";

// The body of POST and DELETE /v1/TA. The address is used exactly as sent.
struct AssistantRequest {
  std::int64_t class_id = 0;
  std::string email;

  // Fails on a body that does not decode, a class id of 0 or an empty address.
  Status Read(const http::Request& request, std::uint64_t limit) {
    const json::Field fields[] = {{"class_id", &class_id, true}, {"email", &email, true}};
    return ReadJsonBody(request, fields, limit);
  }
};

// Room for one record's keys, punctuation and numbers, so the body is written without reallocating.
constexpr std::size_t kInfoJsonOverhead = 80;

std::size_t textSize(const std::vector<Info>& infos) {
  std::size_t size = 0;
  for (const Info& info : infos) size += kInfoJsonOverhead + info.name.size() + info.email.size();
  return size;
}

// A list of records with their keys in field order, `is_leader` only when true; null when empty.
void writeInfos(json::JsonWriter& out, const std::vector<Info>& infos) {
  if (infos.empty()) {
    out.Null();
    return;
  }
  out.BeginArray();
  for (const Info& info : infos) {
    out.BeginObject().Key("user_id").Int(info.user_id).Key("name").String(info.name);
    out.Key("email").String(info.email);
    if (info.is_leader) out.Key("is_leader").Bool(true);
    out.EndObject();
  }
  out.EndArray();
}

std::string assistantListJson(const AssistantList& list) {
  json::JsonWriter out(64 + textSize(list.Assistants()) + textSize(list.Instructors()));
  out.BeginObject().Key("assistants");
  writeInfos(out, list.Assistants());
  out.Key("instructors");
  writeInfos(out, list.Instructors());
  return out.EndObject().Take();
}

}  // namespace

Task<http::Reply> AssistantController::GetAssistantListHandler(const http::Request& request,
                                                               const JWTCustomClaims& caller) const {
  std::string text = request.Query("class_id");
  if (text.empty()) co_return reply::Error(400, kMsgMissingClassID);
  auto class_id = json::ParseQueryInt(text);
  if (!class_id) co_return reply::Error(400, kMsgInvalidClassID);
  // A read: the lists are fetched with the permission check, and shown only if the check permits them.
  auto list = co_await Service.GetAssistantList(*class_id, caller.UserID);
  if (auto refused = reply::Refusal(Service.Permission.Permits(list.check))) co_return std::move(*refused);
  if (!list.value) co_return reply::Failed(std::move(list.value.error()));
  co_return reply::Json(200, assistantListJson(*list.value));
}

Task<http::Reply> AssistantController::InsertAssistantHandler(const http::Request& request,
                                                              const JWTCustomClaims& caller) const {
  AssistantRequest input;
  if (Status read = input.Read(request, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), kMsgInvalidRequest);
  auto action = co_await CheckClassRights(Service.Permission, request, caller, input.class_id);
  if (!action) co_return std::move(action.error());
  if (Status inserted = co_await Service.InsertAssistant(action->who, input.class_id, input.email); !inserted)
    co_return reply::Failed(std::move(inserted.error()));
  co_return reply::Done();
}

Task<http::Reply> AssistantController::RemoveAssistantHandler(const http::Request& request,
                                                              const JWTCustomClaims& caller) const {
  AssistantRequest input;
  if (Status read = input.Read(request, json_body_limit_); !read)
    co_return reply::BadBody(read.error(), kMsgInvalidRequest);
  auto action = co_await CheckClassRights(Service.Permission, request, caller, input.class_id);
  if (!action) co_return std::move(action.error());
  if (Status removed = co_await Service.RemoveAssistant(action->who, input.class_id, input.email); !removed)
    co_return reply::Failed(std::move(removed.error()));
  co_return reply::Done();
}

}  // namespace rollbook::v1
