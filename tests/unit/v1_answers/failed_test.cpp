// The one map of failure kinds to answers: the status, the body, and whether the failure goes to the log.
#include "versions/v1/controllers/common/http_io.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::v1 {
namespace {

struct Answer {
  unsigned status;
  std::string body;
  std::string logged;  // the failure carried for the log line; empty when none
};

Answer answerOf(const http::Reply& reply) {
  return {reply.status, reply.body, reply.failure ? reply.failure->text : ""};
}

// A failure understood by the operation tells its own text and leaves no log line; an internal one hides its
// text behind the handler's message and leaves it for the log.
TEST(Failed, AnswersEachKindWithItsStatusAndBody) {
  struct Case {
    ErrorKind kind;
    Answer want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {ErrorKind::kInternal,
            {500, R"({"error":"Failed to insert student"})",
             "Failed to insert student: no user has the address"}},
           {ErrorKind::kBadInput, {400, R"({"error":"no user has the address"})", ""}},
           {ErrorKind::kUnauthorized, {401, R"({"error":"no user has the address"})", ""}},
           {ErrorKind::kNotFound, {404, R"({"error":"no user has the address"})", ""}},
           {ErrorKind::kConflict, {409, R"({"error":"no user has the address"})", ""}},
           {ErrorKind::kTooLarge, {413, R"({"error":"no user has the address"})", ""}},
           {ErrorKind::kUnavailable, {503, R"({"error":"no user has the address"})", ""}},
       }) {
    SCOPED_TRACE(reply::StatusOf(c.kind));
    Answer got =
        answerOf(reply::Failed(Fail("no user has the address", c.kind).error(), "Failed to insert student"));
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.logged, c.want.logged);
  }
}

TEST(Failed, AnInternalFailureWithoutAMessageTellsItsOwnTextAndKeepsItsCause) {
  Error failure = Wrap("failed to add class: ", Fail("connection lost").error());
  failure.code = "08006";
  http::Reply got = reply::Failed(failure);
  EXPECT_EQ(got.status, 500u);
  EXPECT_EQ(got.body, R"({"error":"failed to add class: connection lost"})");
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->text, "failed to add class: connection lost");
  EXPECT_EQ(got.failure->code, "08006");
  ASSERT_TRUE(got.failure->cause);
  EXPECT_EQ(got.failure->cause->text, "connection lost");
}

// The kind travels through wrapping and restating, so the layer that knows it decides the answer.
TEST(Failed, TheKindSurvivesWrapAndRestate) {
  Error refused =
      Restate("Section belongs to another class", Fail("violates foreign key").error(), ErrorKind::kBadInput);
  EXPECT_EQ(answerOf(reply::Failed(refused, "Failed to insert student")).body,
            R"({"error":"Section belongs to another class"})");
  Error wrapped =
      Wrap("insert user: ", Fail("roster file has more than 2 rows", ErrorKind::kTooLarge).error());
  EXPECT_EQ(answerOf(reply::Failed(wrapped)).status, 413u);
  // Restated without a kind, the failure is internal again, whatever its cause was.
  Error hidden = Restate("failed to sign in: database error", std::move(refused));
  EXPECT_EQ(answerOf(reply::Failed(hidden)).status, 500u);
}

// A JSON body past the JSON body limit is refused unread with 413; any other fault of the body answers 400
// with the handler's message.
TEST(BadBody, TooLargeAnswers413AndAnyOtherFault400) {
  constexpr std::uint64_t kLimit = 20;
  struct Case {
    std::string_view body;
    Answer want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"class_id": 1234567890123})", {413, R"({"error":"Request body too large"})", ""}},
           {R"({"class_id": "x"})", {400, R"({"error":"Invalid input"})", ""}},
           {"{", {400, R"({"error":"Invalid input"})", ""}},
       }) {
    SCOPED_TRACE(c.body);
    http::RequestBody body;
    ASSERT_TRUE(body.Append(c.body));
    http::Request request(http::Verb::post, "POST", "/v1/student", "", {}, body);
    std::int64_t class_id = 0;
    const json::Field fields[] = {{"class_id", &class_id, true}};
    Status read = ReadJsonBody(request, fields, kLimit);
    ASSERT_FALSE(read.has_value());
    Answer got = answerOf(reply::BadBody(read.error(), "Invalid input"));
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.logged, c.want.logged);
  }
}

// The permission check's refusal: 401 either way, with the check's own failure in the log when it failed.
TEST(Refusal, RefusesWith401AndLogsOnlyAFailedCheck) {
  EXPECT_FALSE(reply::Refusal(true));
  Answer denied = answerOf(*reply::Refusal(false));
  EXPECT_EQ(denied.status, 401u);
  EXPECT_EQ(denied.body, R"({"error":"You dont have permission"})");
  EXPECT_EQ(denied.logged, "");
  Answer failed = answerOf(*reply::Refusal(Fail("the deadline passed")));
  EXPECT_EQ(failed.status, 401u);
  EXPECT_EQ(failed.body, R"({"error":"You dont have permission"})");
  EXPECT_EQ(failed.logged, "You dont have permission: the deadline passed");
}

}  // namespace
}  // namespace rollbook::v1
