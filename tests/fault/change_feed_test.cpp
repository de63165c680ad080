// Followers of a class's change feed while the feed's machinery fails: the LISTEN connection ended by the
// server, the database restarted, instances restarted under their clients, an operation that commits after a
// later one, and a subscriber that stops reading. A follower comes back as a browser does (Last-Event-ID, on
// the next instance it knows), and in the end has every operation of the class exactly once, in the order of
// the feed that the database holds.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fault/fault_support.h"
#include "support/sse_client.h"

namespace rollbook::test::fault {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kStream = "/v1/class/changes?class_id=10";
// Rights checked and silence filled every second, so that a lost notification costs a second; short
// database deadlines, as the database fault tests use.
const std::map<std::string, std::string> kFeedSettings = {
    {"FEED_RECHECK", "1"},       {"FEED_KEEPALIVE", "1"},  {"DB_STATEMENT_TIMEOUT", "2"},
    {"DB_CONNECT_TIMEOUT", "2"}, {"DB_POOL_TIMEOUT", "2"},
};
// How long a follower may take to have everything once the writes have stopped: a reconnect or two, each
// after a database's or an instance's return.
constexpr auto kCatchUp = 20s + kSlack;

// Positions of class 10's feed with their operations.
using Feed = std::vector<std::pair<std::int64_t, std::int64_t>>;

Feed FeedAfter(TestDb& db, std::int64_t after) {
  Feed feed;
  for (const auto& row :
       db.Rows("SELECT position, operation_id FROM class_feed WHERE class_id = 10 AND position > " +
               std::to_string(after) + " ORDER BY position"))
    feed.emplace_back(std::stoll(row[0]), std::stoll(row[1]));
  return feed;
}

std::int64_t Newest(TestDb& db) {
  return std::stoll(db.Scalar("SELECT coalesce(max(position), 0) FROM class_feed WHERE class_id = 10"));
}

// An operation of one change on class 10, made outside the service.
void Touch(TestDb& db) {
  db.Exec("UPDATE class_student SET withdrawn = NOT withdrawn WHERE id = 1000");
}

// A sample of the instance's GET /metrics; 0 when the series is not there yet.
double MetricOf(int port, const std::string& series) {
  auto r = Fetch(port, "GET", "/metrics");
  if (!r) return -1;
  const std::size_t at = r->body.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(r->body.substr(at + series.size() + 2));
}

// Follows class 10's feed in a thread of its own, as a browser does: after each end event, closed connection
// or refused subscription it comes back with Last-Event-ID, on the next of its instances after an end or a
// failed connect.
class Follower {
 public:
  // Subscribes on the first port (after `after`, else after the newest position) before it returns.
  explicit Follower(std::vector<int> ports, std::optional<std::int64_t> after = std::nullopt)
      : ports_(std::move(ports)) {
    if (after) start_ = last_ = *after;
    if (!connect(after)) throw std::runtime_error("the first subscription failed");
    thread_ = std::thread([this] { run(); });
  }
  ~Follower() { Stop(); }

  std::int64_t Start() const { return start_; }
  std::int64_t Last() const { return last_; }
  // Waits until the follower has the position; false when the wait passes first.
  bool WaitFor(std::int64_t position, Clock::duration wait) const {
    for (const auto until = Clock::now() + wait; last_ < position; std::this_thread::sleep_for(10ms))
      if (Clock::now() > until) return false;
    return true;
  }
  // Waits for the position and stops.
  bool FinishAt(std::int64_t position, Clock::duration wait) {
    const bool done = WaitFor(position, wait);
    Stop();
    return done;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What it received, the reasons of the end events, and what no browser should see (a start other than the
  // one asked for, a position out of turn, a block that makes no sense).
  Feed Received() const { return locked(received_); }
  std::vector<std::string> Ends() const { return locked(ends_); }
  std::vector<std::string> Faults() const { return locked(faults_); }
  // The subscriptions it made, its first included.
  int Subscriptions() const { return subscriptions_; }

 private:
  template <class T>
  T locked(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }
  void note(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(text));
  }

  bool connect(std::optional<std::int64_t> after) {
    std::vector<std::string> headers{FaultTest::AuthHeader(1)};
    if (after) headers.push_back("Last-Event-ID: " + std::to_string(*after));
    try {
      auto stream = std::make_unique<SseClient>(ports_[turn_ % ports_.size()], kStream, headers);
      // While a database or an instance is away, a subscription may be refused: the client tries again.
      if (!stream->ReadHead(5s + kSlack) || stream->Status() != 200) return false;
      auto first = stream->Next(5s + kSlack);
      if (!first || !first->id || first->retry != "1000" || (after && *first->id != std::to_string(*after))) {
        note(faults_, "a start of " + (first ? first->raw : "nothing") + " after " +
                          (after ? std::to_string(*after) : "none"));
        return false;
      }
      if (!after) start_ = last_ = std::stoll(*first->id);
      stream_ = std::move(stream);
      ++subscriptions_;
      return true;
    } catch (const std::runtime_error&) {
      return false;  // refused while an instance is away
    }
  }

  void run() {
    while (!stop_) {
      if (!stream_ && !connect(last_.load())) {
        ++turn_;
        std::this_thread::sleep_for(100ms);  // a browser waits its retry interval too, and longer
        continue;
      }
      try {
        auto block = stream_->Next(200ms);
        if (block) {
          take(*block);
        } else if (stream_->Ended()) {
          stream_.reset();
          ++turn_;
        }
      } catch (const std::exception& e) {
        note(faults_, e.what());
        stream_.reset();
      }
    }
  }

  void take(const SseBlock& block) {
    if (block.event == "end") {
      note(ends_, std::string(boost::json::parse(block.data.value_or("{}")).at("reason").as_string()));
      stream_.reset();
      ++turn_;
    } else if (block.data && block.id) {
      const std::int64_t position = std::stoll(*block.id);
      if (position != last_ + 1) note(faults_, "position " + *block.id + " after " + std::to_string(last_));
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(position, boost::json::parse(*block.data).at("id").as_int64());
      }
      last_ = position;
    } else if (block.id || block.data || block.retry || !block.event.empty()) {
      note(faults_, "a block out of place: " + block.raw);
    }
  }

  std::vector<int> ports_;
  std::size_t turn_ = 0;  // which of the ports
  std::unique_ptr<SseClient> stream_;
  std::int64_t start_ = 0;
  std::atomic<std::int64_t> last_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> subscriptions_ = 0;
  mutable std::mutex mutex_;
  Feed received_;
  std::vector<std::string> ends_, faults_;
  std::thread thread_;
};

// Operations of one change on class 10, one after another from a thread of its own, until stopped.
class Writer {
 public:
  Writer()
      : thread_([this] {
          try {
            TestDb db;
            // Paced, so that a follower sees a steady flow rather than a flood.
            for (; !stop_; std::this_thread::sleep_for(10ms)) {
              Touch(db);
              ++count_;
            }
          } catch (const std::exception&) {
            failed_ = true;
          }
        }) {}
  ~Writer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Failed() const { return failed_; }
  // Waits until it has made `n` more operations; false when the writes stop or the wait passes first.
  bool WaitForMore(int n) {
    const int goal = count_ + n;
    for (const auto until = Clock::now() + 10s + kSlack; count_ < goal; std::this_thread::sleep_for(10ms))
      if (failed_ || Clock::now() > until) return false;
    return true;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<bool> failed_ = false;
  std::atomic<int> count_ = 0;
  std::thread thread_;
};

class ChangeFeed : public FaultTest {
 protected:
  // Every follower ends with the class's whole feed after its start, once each, in order.
  static void ExpectWhole(Follower& follower, TestDb& db, std::int64_t newest) {
    EXPECT_TRUE(follower.FinishAt(newest, kCatchUp))
        << "the follower has " << follower.Last() << " of " << newest;
    EXPECT_EQ(follower.Received(), FeedAfter(db, follower.Start()));
    EXPECT_THAT(follower.Faults(), IsEmpty());
  }
  // The process id of the instance's LISTEN connection other than `ended`, once there is one.
  static std::string ListenPid(TestDb& db, const std::string& ended = "") {
    RowSet rows;
    for (const auto until = Clock::now() + 10s + kSlack; Clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      rows = db.Rows("SELECT pid FROM pg_stat_activity WHERE application_name = 'rollbook listen'");
      if (rows.size() == 1 && rows[0][0] != ended) return rows[0][0];
    }
    ADD_FAILURE() << "no LISTEN connection (other than " << ended << ") but " << rows.size();
    return "";
  }
};

// The server ends the LISTEN connection three times while writes go on, and once more before the last writes,
// which no later notification follows: notifications are lost meanwhile, the instance listens again, and the
// followers miss nothing.
TEST_F(ChangeFeed, AListenConnectionEndedByTheServerLosesNoEvent) {
  auto service = Start(kFeedSettings);
  TestDb db;
  std::string listen = ListenPid(db);
  ASSERT_FALSE(listen.empty());
  Follower first({service->Port()}), second({service->Port()});
  Writer writer;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(writer.WaitForMore(5));
    db.Exec("SELECT pg_terminate_backend(" + listen + ")");
    ASSERT_TRUE(writer.WaitForMore(5));
    listen = ListenPid(db, listen);
    ASSERT_FALSE(listen.empty());
  }
  writer.Stop();
  ASSERT_FALSE(writer.Failed());
  db.Exec("SELECT pg_terminate_backend(" + listen + ")");
  for (int i = 0; i < 3; ++i) Touch(db);
  ASSERT_FALSE(ListenPid(db, listen).empty());
  const std::int64_t newest = Newest(db);
  ExpectWhole(first, db, newest);
  ExpectWhole(second, db, newest);
  std::printf("[ listen ] %lld operations; subscriptions %d and %d\n", static_cast<long long>(newest),
              first.Subscriptions(), second.Subscriptions());
}

// The database stops and starts again under open streams: a stream may end or stay, and what was written
// before and after comes to each follower once. The writes after the start come while the instance still
// waits to listen again (its tries grow apart while the database is away), so their notifications are lost.
TEST_F(ChangeFeed, ADatabaseRestartLosesNoEvent) {
  auto service = Start(kFeedSettings);
  Follower first({service->Port()}), second({service->Port()});
  {
    TestDb db;
    for (int i = 0; i < 5; ++i) Touch(db);
    ASSERT_TRUE(first.WaitFor(Newest(db), kCatchUp));
    ASSERT_TRUE(second.WaitFor(Newest(db), kCatchUp));
  }
  {
    StoppedCluster stopped;
    const std::string failures = "rollbook_feed_listen_failures_total";
    for (const auto until = Clock::now() + 10s + kSlack; MetricOf(service->Port(), failures) < 5;
         std::this_thread::sleep_for(50ms))
      ASSERT_LT(Clock::now(), until) << "the instance did not try to listen again";
  }
  TestDb db;
  for (int i = 0; i < 5; ++i) Touch(db);
  const std::int64_t newest = Newest(db);
  ExpectWhole(first, db, newest);
  ExpectWhole(second, db, newest);
  EXPECT_TRUE(service->Running()) << service->Stderr();
  std::printf("[ restart ] subscriptions %d and %d, ends %zu and %zu\n", first.Subscriptions(),
              second.Subscriptions(), first.Ends().size(), second.Ends().size());
}

// Two instances; each is stopped and started again in turn while writes go on. Its streams end with
// "shutdown", and their followers resume on the other instance from where they were.
TEST_F(ChangeFeed, AnInstanceRestartSendsItsFollowersToTheOther) {
  std::unique_ptr<Service> instances[] = {Start(kFeedSettings), Start(kFeedSettings)};
  const int ports[] = {instances[0]->Port(), instances[1]->Port()};
  Follower first({ports[0], ports[1]}), second({ports[1], ports[0]});
  Writer writer;
  TestDb db;
  for (int i : {0, 1}) {
    SCOPED_TRACE("instance " + std::to_string(i));
    ASSERT_TRUE(writer.WaitForMore(5));
    // Both follow a live stream when the instance stops.
    const std::int64_t now = Newest(db);
    ASSERT_TRUE(first.WaitFor(now, kCatchUp));
    ASSERT_TRUE(second.WaitFor(now, kCatchUp));
    instances[i]->Signal(SIGTERM);
    EXPECT_EQ(instances[i]->Wait(10), 0) << instances[i]->Stderr();
    ASSERT_TRUE(writer.WaitForMore(5));
    std::map<std::string, std::string> settings = kFeedSettings;
    settings["PORT"] = std::to_string(ports[i]);
    instances[i] = Start(settings);
  }
  ASSERT_TRUE(writer.WaitForMore(5));
  writer.Stop();
  ASSERT_FALSE(writer.Failed());
  const std::int64_t newest = Newest(db);
  ExpectWhole(first, db, newest);
  ExpectWhole(second, db, newest);
  // The first instance's follower was on the second when that one stopped.
  EXPECT_EQ(first.Ends(), (std::vector<std::string>{"shutdown", "shutdown"}));
  EXPECT_EQ(second.Ends(), (std::vector<std::string>{"shutdown"}));
  std::printf("[ instances ] %lld operations; subscriptions %d and %d\n", static_cast<long long>(newest),
              first.Subscriptions(), second.Subscriptions());
}

// A roster write begun first and committed last (an outside transaction held open) comes after a short edit
// that committed meanwhile, at the next position; a subscriber that resumes from the edit's position still
// gets it.
TEST_F(ChangeFeed, AnOperationThatCommitsLateComesAfterTheOnesBeforeIt) {
  auto service = Start(kFeedSettings);
  TestDb db;
  Follower live({service->Port()});
  TestDb importer;
  importer.Exec("BEGIN");
  importer.Exec("INSERT INTO class_student (class_id, user_id, section_id) VALUES (10, 4, 100)");
  auto edit = Fetch(service->Port(), "POST", "/v1/TA", {AuthHeader(1), "Content-Type: application/json"},
                    R"({"class_id":10,"email":"cat@students.uni.example"})");
  ASSERT_TRUE(edit.has_value()) << "the edit waited on the open transaction";
  ASSERT_EQ(edit->status, 200) << edit->body;
  const std::int64_t edited = Newest(db);
  ASSERT_EQ(edited, live.Start() + 1);
  ASSERT_TRUE(live.WaitFor(edited, kCatchUp));
  Follower resumed({service->Port()}, edited);
  importer.Exec("COMMIT");
  const std::int64_t newest = Newest(db);
  ASSERT_EQ(newest, edited + 1);
  // The late one's operation began first: its id is the smaller.
  const Feed feed = FeedAfter(db, live.Start());
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_LT(feed[1].second, feed[0].second);
  ExpectWhole(live, db, newest);
  ExpectWhole(resumed, db, newest);
}

// With a queue of 4 entries, a subscriber that stops reading while large operations go on is ended with
// "lagging" after what was sent before; it comes back with Last-Event-ID and gets the rest, each once. A
// subscriber that reads all along gets everything meanwhile.
TEST_F(ChangeFeed, ASubscriberThatStopsReadingIsEndedAsLaggingAndResumes) {
  constexpr int kQueue = 4;
  std::map<std::string, std::string> settings = kFeedSettings;
  settings["FEED_QUEUE"] = std::to_string(kQueue);
  auto service = Start(settings);
  const int port = service->Port();
  TestDb db;
  // 300 more members of class 10, so that an operation on all of them is an event of a few hundred kilobytes.
  db.Exec(R"sql(
    INSERT INTO "user" (id, email, name, picture) OVERRIDING SYSTEM VALUE
      SELECT i, 'u' || i || '@students.uni.example', 'Student ' || i, '' FROM generate_series(100, 399) i;
    INSERT INTO student SELECT i, (6600000 + i)::text FROM generate_series(100, 399) i;
    INSERT INTO class_student (class_id, user_id, section_id) SELECT 10, i, 100 FROM generate_series(100, 399) i;
  )sql");
  Follower reader({port});
  SseClient stalled(port, kStream, {AuthHeader(1)}, 4096);
  ASSERT_TRUE(stalled.ReadHead(10s + kSlack));
  ASSERT_EQ(stalled.Status(), 200);
  auto start = stalled.Next(10s + kSlack);
  ASSERT_TRUE(start.has_value() && start->id);
  const std::int64_t from = std::stoll(*start->id);

  // Large operations until the stalled stream is stuck in a write and more than FEED_QUEUE entries behind:
  // the instance decides at the stream's next piece, once the write is done. The entries taken by the stalled
  // stream are at most those sent to both less those the reader has received.
  const std::string sent = "rollbook_feed_events_sent_total";
  const double sent_before = MetricOf(port, sent);
  // Read in this order, the estimate never exceeds how far behind the stream is: the reader's entries are
  // counted before the entries sent, so that one sent to the reader meanwhile never counts as the stalled
  // stream's. (The other way round it may, and a second reading may then come out lower than the first.)
  const auto behind = [&] {
    const std::int64_t written = Newest(db) - from;
    const double received = static_cast<double>(reader.Received().size());
    const double taken = MetricOf(port, sent) - sent_before - received;
    return static_cast<double>(written) - taken;
  };
  int written = 0;
  double last_seen = 0;
  for (; (last_seen = behind()) <= kQueue + 2 && written < 200; ++written)
    db.Exec("UPDATE class_student SET withdrawn = NOT withdrawn WHERE class_id = 10 AND user_id >= 100");
  ASSERT_GT(last_seen, kQueue + 2) << "the stalled stream kept up with " << written << " operations";
  for (int i = 0; i < 3; ++i) Touch(db);
  const std::int64_t newest = Newest(db);

  // What was sent before the end, in order, then the end.
  Feed got;
  for (;;) {
    auto block = stalled.NextSkippingComments(10s + kSlack);
    ASSERT_TRUE(block.has_value()) << "no end event after position "
                                   << (got.empty() ? from : got.back().first);
    if (!block->event.empty()) {
      EXPECT_EQ(block->raw, "event: end\ndata: {\"reason\":\"lagging\"}\n\n");
      break;
    }
    ASSERT_TRUE(block->id && block->data) << block->raw;
    got.emplace_back(std::stoll(*block->id), boost::json::parse(*block->data).at("id").as_int64());
  }
  EXPECT_FALSE(stalled.Next(10s + kSlack).has_value());
  EXPECT_TRUE(stalled.BodyComplete());
  EXPECT_EQ(MetricOf(port, R"(rollbook_feed_closed_total{reason="lagging"})"), 1);
  const std::int64_t last = got.empty() ? from : got.back().first;
  ASSERT_LT(last, newest) << "nothing was left behind";

  Follower resumed({port}, last);
  EXPECT_TRUE(resumed.FinishAt(newest, kCatchUp))
      << "the resumed one has " << resumed.Last() << " of " << newest;
  EXPECT_THAT(resumed.Faults(), IsEmpty());
  const Feed rest = resumed.Received();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, FeedAfter(db, from));
  ExpectWhole(reader, db, newest);
  EXPECT_THAT(reader.Ends(), IsEmpty()) << "a subscriber that reads was ended too";
  std::printf("[ lagging ] %d large operations; %zu entries before the end, %zu after it\n", written,
              got.size() - rest.size(), rest.size());
}

// A subscriber that hangs up gives its place back at once, not when a keep-alive (a minute apart here) fails
// to go out; a client that sends its next request ahead, which is not a hang-up, is still followed.
TEST_F(ChangeFeed, ASubscriberThatHangsUpGivesItsPlaceBackAtOnce) {
  auto service = Start({{"FEED_KEEPALIVE", "60"}, {"FEED_RECHECK", "60"}});
  const int port = service->Port();
  const auto subscribersReach = [port](double n) {
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (MetricOf(port, "rollbook_feed_subscribers") == n) return true;
    return false;
  };
  SseClient gone(port, kStream, {AuthHeader(1)});
  ASSERT_TRUE(gone.ReadHead(5s));
  ASSERT_TRUE(gone.Next(5s).has_value());
  Conn ahead(port);
  ASSERT_TRUE(
      ahead.Send(RequestText("GET", kStream, {AuthHeader(1)}, {}, true) + RequestText("GET", "/healthz"),
                 Clock::now() + 2s));
  ASSERT_TRUE(subscribersReach(2));

  gone.Close();
  EXPECT_TRUE(subscribersReach(1)) << "the stream of a client that hung up still counts";

  TestDb db;
  Touch(db);
  const auto until = Clock::now() + 5s;
  while (ahead.Received().find("\ndata: ") == std::string::npos && Clock::now() < until)
    ahead.WaitClosed(Clock::now() + 50ms);
  EXPECT_THAT(ahead.Received(), HasSubstr("\ndata: ")) << "the stream with a request ahead was ended";
  EXPECT_FALSE(ahead.PeerClosed());
}

}  // namespace
}  // namespace rollbook::test::fault
