// GET /v1/class/changes against the real binary and database: who may follow a class, how a stream starts and
// resumes, one event per committed operation with its counts and its place in the class's feed, keep-alive
// comments, the ends of a stream, the cap on subscribers, a large operation shown by its first changes and a
// cursor, and the metrics of the feed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/class_fixture.h"
#include "support/sse_client.h"
#include "versions/v1/models/token/access_token.h"

namespace rollbook::test {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxSubscribers = 3;
constexpr int kPageChanges = 5;
// The longest wait for anything the service sends or does; past it, the test fails. Generous: the machine is
// shared, and nothing here measures speed.
constexpr SseClient::Wait kWait = 20s;

constexpr const char* kHeader = "ID,Name (English),Section,Group\n";

// The change counts of an event: inserts, deletes, roster moves and other updates.
struct Counts {
  std::int64_t added = 0, removed = 0, moved = 0, changed = 0;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* out) {
  *out << "added " << c.added << ", removed " << c.removed << ", moved " << c.moved << ", changed "
       << c.changed;
}

// One event of a class's feed as a subscriber reads it.
struct Change {
  std::int64_t position = -1;
  boost::json::object json;
  std::int64_t Operation() const { return json.at("id").as_int64(); }
  Counts Count() const {
    const boost::json::object& c = json.at("counts").as_object();
    return {c.at("added").as_int64(), c.at("removed").as_int64(), c.at("moved").as_int64(),
            c.at("changed").as_int64()};
  }
  const boost::json::array& Changes() const { return json.at("changes").as_array(); }
};

// A token of the teacher that expires `seconds` from now.
std::string ShortLivedToken(int seconds) {
  v1::JWTCustomClaims claims;
  claims.Email = "teacher@uni.example";
  claims.UserID = kTeacher;
  claims.Role = "teacher";
  claims.Registered.exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                       std::chrono::seconds(seconds))
          .count();
  return "Bearer " + v1::SignAccessToken(claims, kJwtKey).value();
}

class ClassChanges : public ClassApiTest {
 protected:
  // Keep-alives and rights checks every second, so that the tests of them are short; a small cap and small
  // history pages, so that they are reached with a few streams and changes.
  static void SetUpTestSuite() {
    StartService({{"FEED_KEEPALIVE", "1"},
                  {"FEED_RECHECK", "1"},
                  {"FEED_MAX_SUBSCRIBERS", std::to_string(kMaxSubscribers)},
                  {"HISTORY_PAGE_CHANGES", std::to_string(kPageChanges)}});
  }

  // Streams of an earlier test are gone before this one counts; then class 7 by the teacher, with Tao as its
  // assistant (by address), sections 1 and 2 and group A, Ann in section 1 and group A and Bob in section 2;
  // class 8, which only Uma assists.
  void SetUp() override {
    ClassApiTest::SetUp();
    ASSERT_EQ(WaitForMetric("rollbook_feed_subscribers", 0), 0) << "streams of an earlier test still count";
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, 1), (8, 262, 'Eight', 2, 2024, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1), (72, 7, 2);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (75, 7, 'A');
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75), (501, 7, 6, 72, NULL);
      INSERT INTO assistant (class_id, email) VALUES (7, 'tao@students.uni.example');
      INSERT INTO class_assistant (class_id, user_id) VALUES (8, 8);
    )sql");
  }

  // The class's newest feed position (0 before its first change).
  std::int64_t Newest(std::int64_t class_id) {
    return std::stoll(db_.Scalar("SELECT coalesce(max(position), 0) FROM class_feed WHERE class_id = " +
                                 std::to_string(class_id)));
  }
  // The operation at a position of the class's feed.
  std::int64_t OperationAt(std::int64_t class_id, std::int64_t position) {
    return std::stoll(db_.Scalar("SELECT operation_id FROM class_feed WHERE class_id = " +
                                 std::to_string(class_id) + " AND position = " + std::to_string(position)));
  }
  // An outside transaction on class 7: one operation, one change.
  void OutsideEdit() { db_.Exec("UPDATE class SET course_id = course_id + 1 WHERE id = 7"); }

  // A stream of `query` ("class_id=7&...") with its head read.
  static std::unique_ptr<SseClient> Open(const std::string& query, const std::string& token,
                                         const std::vector<std::string>& headers = {}) {
    std::vector<std::string> lines = headers;
    if (!token.empty()) lines.push_back("Authentication: " + token);
    auto stream = std::make_unique<SseClient>(service_->Port(), "/v1/class/changes?" + query, lines);
    EXPECT_TRUE(stream->ReadHead(kWait)) << "no answer to " << query;
    return stream;
  }
  // A stream of the class's changes after `start` (after the newest when nullopt), which must be answered
  // as a stream that starts there.
  std::unique_ptr<SseClient> Follow(std::int64_t class_id, std::optional<std::int64_t> start = std::nullopt,
                                    const std::string& token = TokenFor(kTeacher)) {
    const std::int64_t from = start ? *start : Newest(class_id);
    auto stream = Open(
        "class_id=" + std::to_string(class_id) + (start ? "&after=" + std::to_string(*start) : std::string()),
        token);
    EXPECT_EQ(stream->Status(), 200) << stream->ReadBody(kWait).value_or("");
    ExpectStart(*stream, from);
    return stream;
  }
  static void ExpectStart(SseClient& stream, std::int64_t from) {
    auto start = stream.Next(kWait);
    ASSERT_TRUE(start.has_value()) << "no first block";
    EXPECT_EQ(start->raw, "retry: 1000\nid: " + std::to_string(from) + "\n\n");
  }
  // The next event, which must be a change at `position`: one line of JSON, no event name.
  static Change NextChange(SseClient& stream, std::int64_t position) {
    auto block = stream.NextSkippingComments(kWait);
    if (!block) {
      ADD_FAILURE() << "no event at position " << position << (stream.Ended() ? ": the stream ended" : "");
      return {};
    }
    EXPECT_EQ(block->event, "") << block->raw;
    EXPECT_EQ(block->id, std::to_string(position)) << block->raw;
    if (!block->data || block->data->find('\n') != std::string::npos) {
      ADD_FAILURE() << "not one line of data: " << block->raw;
      return {};
    }
    return {std::stoll(*block->id), boost::json::parse(*block->data).as_object()};
  }
  // Reads the events at positions `from` + 1 to `to`, each of which must carry its operation of the feed.
  void ExpectFeed(SseClient& stream, std::int64_t class_id, std::int64_t from, std::int64_t to) {
    for (std::int64_t position = from + 1; position <= to; ++position) {
      SCOPED_TRACE("position " + std::to_string(position));
      const Change change = NextChange(stream, position);
      if (change.position < 0) return;
      EXPECT_EQ(change.Operation(), OperationAt(class_id, position));
    }
  }
  // Reads blocks up to the stream's end event, which must give `reason`, and then the end of the body.
  static void ExpectEnd(SseClient& stream, const std::string& reason) {
    for (;;) {
      auto block = stream.NextSkippingComments(kWait);
      ASSERT_TRUE(block.has_value()) << "no end event" << (stream.Ended() ? ": the stream ended" : "");
      if (block->event.empty()) continue;
      EXPECT_EQ(block->raw, "event: end\ndata: {\"reason\":\"" + reason + "\"}\n\n");
      break;
    }
    EXPECT_FALSE(stream.Next(kWait).has_value());
    EXPECT_TRUE(stream.BodyComplete()) << "the body did not end with its last chunk";
  }

  // A series of GET /metrics ("name" or "name{labels}"); 0 when it is not there yet (a labelled counter
  // appears with its first count).
  static double Metric(const std::string& series) {
    const std::string body = Send("GET", Url("/metrics")).body;
    const std::size_t at = body.find("\n" + series + " ");
    if (at == std::string::npos) return 0;
    return std::stod(body.substr(at + series.size() + 2));
  }
  // Waits until the series has `value`; its last value.
  static double WaitForMetric(const std::string& series, double value) {
    double now = Metric(series);
    for (auto until = std::chrono::steady_clock::now() + kWait;
         now != value && std::chrono::steady_clock::now() < until; now = Metric(series))
      std::this_thread::sleep_for(50ms);
    return now;
  }
};

TEST_F(ClassChanges, BadParametersAnswer400AndOnlyTheClassReadersMayFollowIt) {
  OutsideEdit();
  const std::string newest = std::to_string(Newest(7));
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, "Invalid class_id"},
      {"class_id=seven", {}, "Invalid class_id"},
      {"class_id=7.5", {}, "Invalid class_id"},
      {"class_id=7&after=x", {}, "Invalid after"},
      {"class_id=7&after=-1", {}, "Invalid after"},
      {"class_id=7&after=1.5", {}, "Invalid after"},
      {"class_id=7&after=" + std::to_string(Newest(7) + 1), {}, "Invalid after"},
      {"class_id=7&after=99999999999999999999", {}, "Invalid after"},
      {"class_id=7", {"Last-Event-ID: x"}, "Invalid after"},
      {"class_id=7&after=0", {"Last-Event-ID: " + std::to_string(Newest(7) + 1)}, "Invalid after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto stream = Open(c.query, TokenFor(kTeacher), c.headers);
    EXPECT_EQ(stream->Status(), 400);
    EXPECT_EQ(stream->ReadBody(kWait), R"({"error":")" + c.error + R"("})");
  }

  // The permission of the class's reads: teachers, administrators and the class's assistants, each of them
  // at once (as many as the cap allows). The refused come first: a subscriber holds a place under the cap
  // while its permission is checked, and the cap is answered first.
  struct Caller {
    std::int64_t user_id;
    bool allowed;
  };
  std::vector<std::unique_ptr<SseClient>> open;
  for (auto [caller, allowed] : {Caller{kUma, false},
                                 {kCat, false},
                                 {kStaff, false},
                                 {kTeacher, true},
                                 {kAdmin, true},
                                 {kTao, true}}) {
    SCOPED_TRACE("caller " + std::to_string(caller));
    auto stream = Open("class_id=7", TokenFor(caller, "student"));
    if (allowed) {
      EXPECT_EQ(stream->Status(), 200);
      EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream");
      EXPECT_EQ(stream->Header("Cache-Control"), "no-store");
      EXPECT_EQ(stream->Header("Transfer-Encoding"), "chunked");
      ExpectStart(*stream, std::stoll(newest));
      open.push_back(std::move(stream));
    } else {
      EXPECT_EQ(stream->Status(), 401);
      EXPECT_EQ(stream->ReadBody(kWait), kNoPermission);
    }
  }
  auto anonymous = Open("class_id=7", "");
  EXPECT_EQ(anonymous->Status(), 401);
  EXPECT_EQ(anonymous->ReadBody(kWait), kUnauthorized);
}

// Each write is one event at the class's next position, its JSON the operation as the history lists it plus
// its counts; another class's writes never show.
TEST_F(ClassChanges, EachOperationIsOneEventAtTheNextPosition) {
  const std::string teacher = TokenFor(kTeacher);
  struct Write {
    std::string name;
    std::function<void()> send;
    std::string route;  // "" for a change made outside the service
    Counts counts;
  };
  const auto call = [&teacher](const std::string& method, const std::string& path, const std::string& body) {
    return [=] { EXPECT_EQ(Call(method, path, teacher, body).status, 200); };
  };
  const std::vector<Write> writes = {
      {"an assistant recorded",
       call("POST", "/v1/TA", R"({"class_id":7,"email":"bob@students.uni.example"})"),
       "POST /v1/TA",
       {2, 0, 0, 0}},
      {"a member moved",
       call("PATCH", "/v1/student", R"({"class_id":7,"student_id":500,"section":"72"})"),
       "PATCH /v1/student",
       {0, 0, 1, 0}},
      {"a member withdrawn",
       call("PATCH", "/v1/student", R"({"class_id":7,"student_id":501,"withdrawn":"true"})"),
       "PATCH /v1/student",
       {0, 0, 0, 1}},
      {"a member removed",
       call("DELETE", "/v1/student", R"({"class_id":7,"user_id":6})"),
       "DELETE /v1/student",
       {0, 1, 0, 0}},
      {"the removal undone",
       [&] {
         EXPECT_EQ(
             Call("POST", "/v1/class/undo?class_id=7&operation=" + std::to_string(OperationAt(7, Newest(7))),
                  teacher)
                 .status,
             200);
       },
       "POST /v1/class/undo",
       {1, 0, 0, 0}},
      {"the class renamed",
       [&] {
         EXPECT_EQ(SendClassForm("PATCH", teacher, Fields({{"class_id", "7"}, {"name", "Renamed"}})).status,
                   200);
       },
       "PATCH /v1/class",
       {0, 0, 0, 1}},
      {"an outside transaction", [this] { OutsideEdit(); }, "", {0, 0, 0, 1}},
  };
  std::int64_t position = Newest(7);
  auto stream = Follow(7);
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    db_.Exec("UPDATE class SET course_id = course_id + 1 WHERE id = 8");  // never on class 7's stream
    w.send();
    const Change change = NextChange(*stream, ++position);
    ASSERT_GE(change.position, 0);
    EXPECT_EQ(change.Operation(), OperationAt(7, position));
    EXPECT_EQ(change.Count(), w.counts);
    const boost::json::value route =
        w.route.empty() ? boost::json::value(nullptr) : boost::json::value(w.route);
    EXPECT_EQ(change.json.at("route"), route);
    // The operation as the history lists it, counts added after its changes.
    std::vector<std::string> keys;
    for (const auto& member : change.json) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "actor", "route", "undoes", "changes", "counts"}));
    boost::json::object listed = change.json;
    listed.erase("counts");
    HttpResponse history =
        Call("GET", "/v1/class/history?class_id=7&limit=1&before=" + std::to_string(change.Operation() + 1),
             teacher);
    EXPECT_EQ(boost::json::parse(history.body), boost::json::array{listed});
  }
  EXPECT_EQ(Newest(7), position) << "an operation had more than one position";
}

// A subscriber that comes back (after=, or Last-Event-ID as a browser sends it, which wins) first gets what
// it missed, then live operations, each once.
TEST_F(ClassChanges, AResumedStreamSendsWhatWasMissedThenLiveOperationsOnce) {
  struct Case {
    std::string name;
    bool from_start;    // resume at 0, the class's whole feed, rather than after the first missed write
    bool header;        // the resume point in Last-Event-ID
    std::string query;  // what follows class_id=7; "R" stands for the resume point
  };
  const Case cases[] = {
      {"Last-Event-ID", false, true, ""},
      {"after", false, false, "&after=R"},
      {"the whole feed", true, false, "&after=R"},
      {"Last-Event-ID wins over after", false, true, "&after=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = Newest(7);
    for (int i = 0; i < 3; ++i) OutsideEdit();
    const std::int64_t resume = c.from_start ? 0 : before + 1;
    std::string query = "class_id=7" + c.query;
    if (auto at = query.find('R'); at != std::string::npos) query.replace(at, 1, std::to_string(resume));
    auto stream = Open(query, TokenFor(kTeacher),
                       c.header ? std::vector<std::string>{"Last-Event-ID: " + std::to_string(resume)}
                                : std::vector<std::string>{});
    ASSERT_EQ(stream->Status(), 200) << stream->ReadBody(kWait).value_or("");
    ExpectStart(*stream, resume);
    ExpectFeed(*stream, 7, resume, before + 3);
    // Then live ones, right after what was missed.
    OutsideEdit();
    OutsideEdit();
    ExpectFeed(*stream, 7, before + 3, before + 5);
  }
}

// An import (its rows committed one by one) and a reconciliation each give their roster's rows as one event,
// however many: its counts tell them all, its changes are the first kPageChanges, and continue_after is where
// the history goes on with the rest. A request that writes in steps may give an event per step, each with its
// own changes: none comes twice, and the next operation has the next position.
TEST_F(ClassChanges, ARosterOfManyRowsIsOneEventThatTheHistoryContinues) {
  std::string newcomers;
  for (int i = 1; i <= 8; ++i)
    newcomers += std::to_string(6500000 + i) + ",New " + std::to_string(i) + ",1,\n";
  struct Case {
    std::string name;
    std::int64_t class_id;  // the import's class is the next one SeedUsers left for the sequence to give
    std::string method;
    std::vector<FormPart> form;
    Counts counts;  // of all its events together
  };
  const std::vector<Case> cases = {
      {"an import",
       1001,
       "POST",
       {{"course_id", "300", std::nullopt},
        {"name", "Imported", std::nullopt},
        {"semester", "2025/2", std::nullopt},
        File("students", "r.csv", kHeader + newcomers)},
       {9, 0, 0, 0}},
      {"a reconciliation",
       7,
       "PATCH",
       {{"class_id", "7", std::nullopt},
        File("students", "r.csv", kHeader + ("6400005,Ann Lee,2,A\n" + newcomers))},
       {8, 1, 1, 0}},
  };
  const std::string teacher = TokenFor(kTeacher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cls = std::to_string(c.class_id);
    std::int64_t position = Newest(c.class_id);
    auto stream = Follow(c.class_id);
    HttpResponse r = SendClassForm(c.method, teacher, c.form);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t op =
        std::stoll(db_.Scalar("SELECT max(operation_id) FROM class_feed WHERE class_id = " + cls));
    // Each change as entity, kind and, for a membership, its user.
    std::vector<std::string> recorded;
    for (const auto& row :
         db_.Rows("SELECT entity || ' ' || CASE WHEN before IS NULL THEN 'insert' WHEN after IS "
                  "NULL THEN 'delete' ELSE 'update' END || CASE WHEN entity = 'class_student' "
                  "THEN ' ' || entity_key ELSE '' END FROM history WHERE operation_id = " +
                  std::to_string(op) + " AND class_id = " + cls + " ORDER BY id"))
      recorded.push_back(row[0]);
    const auto describe = [](const boost::json::array& changes, std::vector<std::string>& out) {
      for (const boost::json::value& v : changes) {
        const boost::json::object& change = v.as_object();
        std::string text =
            std::string(change.at("entity").as_string()) + " " + std::string(change.at("change").as_string());
        if (change.at("entity") == "class_student") {
          const auto& row = change.at("after").is_null() ? change.at("before") : change.at("after");
          text += " " + std::to_string(row.at("user_id").as_int64());
        }
        out.push_back(std::move(text));
      }
    };
    std::vector<std::string> shown;
    Counts sum;
    int roster_events = 0;
    while (shown.size() < recorded.size()) {
      const Change change = NextChange(*stream, ++position);
      ASSERT_GE(change.position, 0);
      ASSERT_EQ(change.Operation(), op);
      const Counts counts = change.Count();
      sum = {sum.added + counts.added, sum.removed + counts.removed, sum.moved + counts.moved,
             sum.changed + counts.changed};
      const std::size_t size = counts.added + counts.removed + counts.moved + counts.changed;
      const std::size_t before = shown.size();
      describe(change.Changes(), shown);
      if (std::find_if(shown.begin() + before, shown.end(),
                       [](const std::string& s) { return s.starts_with("class_student"); }) != shown.end())
        ++roster_events;
      EXPECT_EQ(shown.size() - before, std::min<std::size_t>(size, kPageChanges));
      ASSERT_EQ(change.json.contains("continue_after"), size > kPageChanges);
      // The history goes on from the cursor, as far as this event's changes go.
      for (auto cursor = change.json.if_contains("continue_after"); cursor && shown.size() - before < size;) {
        HttpResponse page =
            Call("GET",
                 "/v1/class/history?class_id=" + cls + "&limit=1&operation=" + std::to_string(op) +
                     "&after_change=" + std::to_string(cursor->as_int64()),
                 teacher);
        ASSERT_EQ(page.status, 200) << page.body;
        const boost::json::value listed = boost::json::parse(page.body);
        ASSERT_EQ(listed.as_array().size(), 1u) << page.body;
        const boost::json::object& rest = listed.as_array()[0].as_object();
        ASSERT_EQ(rest.at("id").as_int64(), op);
        describe(rest.at("changes").as_array(), shown);
        cursor = rest.if_contains("continue_after");
      }
    }
    EXPECT_EQ(shown, recorded);
    EXPECT_EQ(sum, c.counts);
    EXPECT_EQ(roster_events, 1) << "the roster's rows came in more than one event";
    // The next operation has the next position: nothing of this one comes again.
    db_.Exec("UPDATE class SET course_id = course_id + 1 WHERE id = " + cls);
    ExpectFeed(*stream, c.class_id, position, position + 1);
  }
}

TEST_F(ClassChanges, SilenceIsFilledWithKeepAliveComments) {
  auto stream = Follow(7);
  auto block = stream->Next(kWait);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->raw, ": keep-alive\n\n");
  const std::int64_t from = Newest(7);
  OutsideEdit();
  ExpectFeed(*stream, 7, from, from + 1);
}

// A stream ends with an end event that tells why, and the body ends after it; each ending is counted.
TEST_F(ClassChanges, AStreamEndsWhenItsTokenExpiresOrItsRightsGo) {
  struct Ending {
    std::string reason;
    std::string token;
    std::function<void()> act;  // after the stream has started
  };
  const std::vector<Ending> endings = {
      {"token_expired", ShortLivedToken(2), [] {}},
      {"no_permission", TokenFor(kTao, "student"),
       [] {
         EXPECT_EQ(Call("DELETE", "/v1/TA", TokenFor(kTeacher),
                        R"({"class_id":7,"email":"tao@students.uni.example"})")
                       .status,
                   200);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.reason);
    const std::string closed = R"(rollbook_feed_closed_total{reason=")" + e.reason + R"("})";
    const double before = Metric(closed);
    auto stream = Follow(7, std::nullopt, e.token);
    e.act();
    ExpectEnd(*stream, e.reason);
    EXPECT_EQ(WaitForMetric(closed, before + 1), before + 1);
  }
}

TEST_F(ClassChanges, SubscribersBeyondTheCapAreAnswered503) {
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < kMaxSubscribers; ++i) streams.push_back(Follow(7));
  EXPECT_EQ(Metric("rollbook_feed_subscribers"), kMaxSubscribers);
  auto refused = Open("class_id=7", TokenFor(kTeacher));
  EXPECT_EQ(refused->Status(), 503);
  EXPECT_EQ(refused->ReadBody(kWait), R"({"error":"Too many subscribers"})");
  // A subscriber that goes away gives its place back.
  streams.pop_back();
  EXPECT_EQ(WaitForMetric("rollbook_feed_subscribers", kMaxSubscribers - 1), kMaxSubscribers - 1);
  streams.push_back(Follow(7));
}

TEST_F(ClassChanges, MetricsCountSubscribersAndTheEventsSentToThem) {
  const double sent = Metric("rollbook_feed_events_sent_total");
  auto first = Follow(7);
  auto second = Follow(7);
  EXPECT_EQ(Metric("rollbook_feed_subscribers"), 2);
  const std::int64_t from = Newest(7);
  for (int i = 0; i < 3; ++i) OutsideEdit();
  ExpectFeed(*first, 7, from, from + 3);
  ExpectFeed(*second, 7, from, from + 3);
  EXPECT_EQ(WaitForMetric("rollbook_feed_events_sent_total", sent + 6), sent + 6);
  first.reset();
  EXPECT_EQ(WaitForMetric("rollbook_feed_subscribers", 1), 1);
}

}  // namespace
}  // namespace rollbook::test
