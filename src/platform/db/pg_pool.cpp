#include "platform/db/pg_pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <list>
#include <mutex>
#include <random>
#include <variant>
#include <vector>

#include "platform/db/pg_conn.h"

namespace rollbook::db {
namespace {

namespace asio = boost::asio;

// A slot under the cap, with its connection once it has one. Whatever way its holder ends (co_return, early
// return, a coroutine destroyed while waiting), the destructor hands the slot on: a healthy idle connection
// to the next waiter or the idle list; a broken one, or one abandoned mid-statement, is closed and only its
// slot goes on.
class Lease {
 public:
  Lease(std::shared_ptr<PgPool::State> pool, std::unique_ptr<PgConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  std::unique_ptr<PgConn>& Conn() { return conn_; }

 private:
  std::shared_ptr<PgPool::State> pool_;
  std::unique_ptr<PgConn> conn_;
};

// A caller beyond the cap. It sleeps on its own timer, set to the pool-wait deadline; whoever serves it puts
// the lease in `lease` under the pool's lock and then cancels the timer on the caller's own executor, so the
// lease meant for it cannot go to anyone else and no other thread touches the timer.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<Lease> lease;                          // set by the one who serves it
  std::list<std::shared_ptr<Waiter>>::iterator place;  // in the queue while `queued`
  bool queued = true;
};

}  // namespace

struct PgPool::State {
  State(asio::any_io_executor ex, std::string info, std::size_t cap, PgDeadlines limits)
      : executor(std::move(ex)), conninfo(std::move(info)), max_open(cap), deadlines(limits) {}

  const asio::any_io_executor executor;
  const std::string conninfo;
  const std::size_t max_open;
  const PgDeadlines deadlines;

  std::mutex mutex;  // guards the members below; held only for a few steps, never across co_await
  std::vector<std::unique_ptr<PgConn>> idle;   // the most recently used last
  std::size_t open = 0;                        // slots taken: connections idle, leased or being opened
  std::list<std::shared_ptr<Waiter>> waiters;  // first come, first served
  // After a failed connect: no new connect before `retry_at`; callers get `connect_error` meanwhile.
  std::chrono::steady_clock::time_point retry_at;
  std::chrono::milliseconds backoff{0};
  std::optional<Error> connect_error;

  // Counted on the slice's own loop, read by the metrics.
  std::atomic<std::uint64_t> connect_failures{0};
  std::atomic<std::uint64_t> statement_timeouts{0};
  std::atomic<std::uint64_t> wait_timeouts{0};
};

namespace {

using asio::experimental::awaitable_operators::operator||;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Runs `task` until `limit` passes; a late task is cancelled (its connection is then left broken, so the
// lease closes it) and `late` is the error. For connecting, before there is a connection to time.
template <class T>
Task<Result<T>> within(Task<Result<T>> task, std::chrono::milliseconds limit, std::string_view late) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = co_await (std::move(task) || timer.async_wait(kAsTuple));
  if (done.index() == 0) co_return std::move(std::get<0>(done));
  co_return Fail(std::string(late));
}

std::string lateStatement(std::chrono::milliseconds limit) {
  return "statement timed out after " + std::to_string(limit.count()) + " ms";
}

// One statement under the statement deadline: a late one fails (its connection left broken, so the lease
// closes it) and is counted in `lateness`.
Task<Result<PgResult>> execWithin(PgConn& conn, std::string_view sql, const Params& params,
                                  std::chrono::milliseconds limit, std::atomic<std::uint64_t>& lateness) {
  conn.StartDeadline(limit);
  auto result = co_await conn.Exec(sql, params.Values());
  const bool late = conn.EndDeadline();
  if (result || !late) co_return result;
  lateness.fetch_add(1, std::memory_order_relaxed);
  co_return Fail(lateStatement(limit));
}

// Fills `results` up to `statements` outcomes with `why`.
std::vector<Result<PgResult>> failRest(std::vector<Result<PgResult>> results, std::size_t statements,
                                       const Error& why) {
  while (results.size() < statements) results.emplace_back(std::unexpected(why));
  return results;
}

// As execWithin, for a pipeline: the statements whose outcomes were read before the deadline keep them, and
// the rest fail with why they were not run, or as late.
Task<std::vector<Result<PgResult>>> pipelineWithin(PgConn& conn, std::span<const Statement> statements,
                                                   Commit commit, std::chrono::milliseconds limit,
                                                   std::atomic<std::uint64_t>& lateness) {
  std::vector<Result<PgResult>> results;
  results.reserve(statements.size());
  conn.StartDeadline(limit);
  Status ended = co_await conn.ExecPipeline(statements, commit, results);
  if (conn.EndDeadline() && !ended) {
    lateness.fetch_add(1, std::memory_order_relaxed);
    ended = Fail(lateStatement(limit));
  }
  if (ended) co_return results;
  co_return failRest(std::move(results), statements.size(), ended.error());
}

// Gives a slot (and its connection, if any) to the first waiter; without one, the connection goes idle or the
// slot is freed.
void handOn(std::shared_ptr<PgPool::State> pool, std::unique_ptr<PgConn> conn) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(pool->mutex);
    if (pool->waiters.empty()) {
      if (conn)
        pool->idle.push_back(std::move(conn));
      else
        --pool->open;
      return;
    }
    next = std::move(pool->waiters.front());
    pool->waiters.pop_front();
    next->queued = false;
    next->lease.emplace(std::move(pool), std::move(conn));
  }
  // The waiter is asleep on its timer by now: it queued itself and began to wait without yielding its thread,
  // and this runs on that thread (at once when it is this one, else as soon as it is free).
  asio::any_io_executor executor = next->wake.get_executor();
  asio::dispatch(executor, [waiter = std::move(next)] { waiter->wake.cancel(); });
}

Lease::~Lease() {
  if (!pool_) return;
  if (conn_ && !conn_->Idle()) conn_.reset();  // closed outside the pool's lock
  handOn(std::move(pool_), std::move(conn_));
}

// Under the lock: the most recently used idle connection, else a new slot, else a place in the queue for a
// caller on `here`.
std::variant<Lease, std::shared_ptr<Waiter>> tryTake(const std::shared_ptr<PgPool::State>& pool,
                                                     const asio::any_io_executor& here) {
  std::lock_guard lock(pool->mutex);
  if (!pool->idle.empty()) {
    std::unique_ptr<PgConn> conn = std::move(pool->idle.back());
    pool->idle.pop_back();
    return Lease(pool, std::move(conn));
  }
  if (pool->open < pool->max_open) {
    ++pool->open;
    return Lease(pool, nullptr);
  }
  auto waiter = std::make_shared<Waiter>(here);
  waiter->place = pool->waiters.insert(pool->waiters.end(), waiter);
  return waiter;
}

// Leaves the queue if its coroutine ends before being served.
struct QueuedWaiter {
  std::shared_ptr<PgPool::State> pool;
  std::shared_ptr<Waiter> waiter;

  ~QueuedWaiter() {
    std::lock_guard lock(pool->mutex);
    if (waiter->queued) pool->waiters.erase(waiter->place);
  }
};

Task<Result<Lease>> take(std::shared_ptr<PgPool::State> pool) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto got = tryTake(pool, here);
  if (auto* lease = std::get_if<Lease>(&got)) co_return std::move(*lease);
  QueuedWaiter queued{std::move(pool), std::get<std::shared_ptr<Waiter>>(std::move(got))};
  Waiter& waiter = *queued.waiter;
  waiter.wake.expires_after(queued.pool->deadlines.pool_wait);
  // Ends early when served; a lease that comes just as the deadline passes is still taken.
  auto [ec] = co_await waiter.wake.async_wait(kAsTuple);
  std::optional<Lease> served;
  {
    std::lock_guard lock(queued.pool->mutex);
    if (waiter.lease) served.emplace(std::move(*waiter.lease));
    waiter.lease.reset();
  }
  if (served) co_return std::move(*served);
  if (ec) co_return Fail("waiting for a database connection: " + ec.message());
  queued.pool->wait_timeouts.fetch_add(1, std::memory_order_relaxed);
  co_return Fail("waiting for a database connection: timed out");
}

// The server's statement_timeout, a second past ours, ends a statement whose connection we closed; its
// check of the client connection every second ends a statement (a lock wait, say) whose client is gone
// without waiting for it to finish.
std::string serverOptions(std::chrono::milliseconds statement) {
  return "-c statement_timeout=" + std::to_string(statement.count() + 1000) +
         " -c client_connection_check_interval=1000";
}

// The error of the last connect while new connects wait; none once they may be tried.
std::optional<Error> backingOff(PgPool::State& pool) {
  std::lock_guard lock(pool.mutex);
  if (pool.connect_error && std::chrono::steady_clock::now() < pool.retry_at) return pool.connect_error;
  return std::nullopt;
}

// Notes a connect's outcome: a failure doubles the wait before the next connect (from 50 ms to under a
// second, with a quarter of jitter so that instances do not retry in step); a success ends the waiting.
void connected(PgPool::State& pool, const Error* failure) {
  std::lock_guard lock(pool.mutex);
  if (failure == nullptr) {
    pool.connect_error.reset();
    pool.backoff = std::chrono::milliseconds(0);
    return;
  }
  using std::chrono::milliseconds;
  pool.connect_failures.fetch_add(1, std::memory_order_relaxed);
  pool.backoff = std::clamp(pool.backoff * 2, milliseconds(50), milliseconds(800));
  static thread_local std::minstd_rand jitter(std::random_device{}());
  auto spread = milliseconds(jitter() % (pool.backoff.count() / 4 + 1));
  pool.retry_at = std::chrono::steady_clock::now() + pool.backoff + spread;
  pool.connect_error = *failure;
}

// A slot with a live connection: an idle one that the server has not closed, else a new one. A failed attempt
// frees the slot (the lease's destructor), waking the next waiter to try in its turn.
Task<Result<Lease>> acquire(std::shared_ptr<PgPool::State> pool) {
  auto lease = co_await take(pool);
  if (!lease) co_return std::move(lease);
  // After a server restart every idle connection is dead: noticing it here costs a reconnect, not a request.
  if (lease->Conn() && lease->Conn()->ClosedByServer()) lease->Conn().reset();
  if (!lease->Conn()) {
    if (auto refused = backingOff(*pool)) co_return std::unexpected(std::move(*refused));
    auto conn = co_await within(
        PgConn::Connect(pool->executor, pool->conninfo, serverOptions(pool->deadlines.statement)),
        pool->deadlines.connect, "connecting to the database: timed out");
    connected(*pool, conn ? nullptr : &conn.error());
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    lease->Conn() = std::move(*conn);
  }
  co_return std::move(lease);
}

}  // namespace

constexpr const char* kDiscarded = "the held database connection was discarded";

struct PgHold::Impl {
  Lease lease;
  std::chrono::milliseconds statement;
  std::atomic<std::uint64_t>& lateness;  // the slice's, which the lease keeps alive
};

PgHold::PgHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgHold::PgHold(PgHold&&) noexcept = default;
PgHold::~PgHold() = default;

Task<Result<PgResult>> PgHold::Query(std::string_view sql, Params params) {
  if (!impl_->lease.Conn()) co_return Fail(kDiscarded);
  co_return co_await execWithin(*impl_->lease.Conn(), sql, params, impl_->statement, impl_->lateness);
}

Task<Status> PgHold::Exec(std::string_view sql, Params params) {
  auto done = co_await Query(sql, std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Status{};
}

Task<std::vector<Result<PgResult>>> PgHold::Pipeline(std::span<const Statement> statements, Commit commit) {
  if (!impl_->lease.Conn()) co_return failRest({}, statements.size(), Fail(kDiscarded).error());
  co_return co_await pipelineWithin(*impl_->lease.Conn(), statements, commit, impl_->statement,
                                    impl_->lateness);
}

void PgHold::Discard() {
  impl_->lease.Conn().reset();
}

Task<Result<PgHold>> PgPool::Hold() {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::shared_ptr<State> pool = slice(here);
  auto lease = co_await acquire(pool);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return PgHold(
      std::make_unique<PgHold::Impl>(std::move(*lease), pool->deadlines.statement, pool->statement_timeouts));
}

PgPool::PgPool(asio::any_io_executor executor, std::string conninfo, std::size_t max_connections,
               PgDeadlines deadlines)
    : PgPool(std::span(&executor, 1), std::move(conninfo), max_connections, deadlines) {}

PgPool::PgPool(std::span<const asio::any_io_executor> loops, std::string conninfo,
               std::size_t max_connections, PgDeadlines deadlines)
    : loops_(loops.begin(), loops.end()) {
  const std::size_t cap = std::max<std::size_t>(max_connections, 1);
  const std::size_t slices = std::min(loops.size(), cap);
  for (std::size_t i = 0; i < slices; ++i) {
    const std::size_t share = cap / slices + (i < cap % slices ? 1 : 0);
    slices_.push_back(std::make_shared<State>(loops[i], conninfo, share, deadlines));
  }
}

PgPool::~PgPool() = default;

const std::shared_ptr<PgPool::State>& PgPool::slice(const asio::any_io_executor& here) const {
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (&loops_[i].context() == &here.context()) return slices_[i % slices_.size()];
  return slices_.front();
}

Task<Result<PgResult>> PgPool::Query(std::string_view sql, Params params) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::shared_ptr<State> pool = slice(here);
  auto lease = co_await acquire(pool);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await execWithin(*lease->Conn(), sql, params, pool->deadlines.statement,
                                pool->statement_timeouts);
}

Task<Status> PgPool::Exec(std::string_view sql, Params params) {
  auto done = co_await Query(sql, std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Status{};
}

Task<std::vector<Result<PgResult>>> PgPool::Pipeline(std::span<const Statement> statements, Commit commit) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::shared_ptr<State> pool = slice(here);
  auto lease = co_await acquire(pool);
  if (!lease) co_return failRest({}, statements.size(), lease.error());
  co_return co_await pipelineWithin(*lease->Conn(), statements, commit, pool->deadlines.statement,
                                    pool->statement_timeouts);
}

Task<Status> PgPool::Ping() {
  return Exec("SELECT 1");
}

PgPoolStats PgPool::Stats() const {
  PgPoolStats stats;
  for (const auto& slice : slices_) {
    {
      std::lock_guard lock(slice->mutex);
      stats.idle += slice->idle.size();
      stats.busy += slice->open - slice->idle.size();
      stats.waiters += slice->waiters.size();
    }
    stats.max += slice->max_open;
    stats.connect_failures += slice->connect_failures.load(std::memory_order_relaxed);
    stats.statement_timeouts += slice->statement_timeouts.load(std::memory_order_relaxed);
    stats.wait_timeouts += slice->wait_timeouts.load(std::memory_order_relaxed);
  }
  return stats;
}

}  // namespace rollbook::db
