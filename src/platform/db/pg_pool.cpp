#include "platform/db/pg_pool.h"

#include <algorithm>
#include <list>
#include <mutex>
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
  Lease() = default;  // for a channel's failed receive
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

// A caller beyond the cap: its own channel, so the lease meant for it cannot go to anyone else.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Lease)> channel;
  std::list<std::shared_ptr<Waiter>>::iterator place;  // in the queue while `queued`
  bool queued = true;
};

}  // namespace

struct PgPool::State {
  State(asio::any_io_executor ex, std::string info, std::size_t cap)
      : executor(std::move(ex)), conninfo(std::move(info)), max_open(cap) {}

  const asio::any_io_executor executor;
  const std::string conninfo;
  const std::size_t max_open;

  std::mutex mutex;  // guards the members below; held only for a few steps, never across co_await
  std::vector<std::unique_ptr<PgConn>> idle;   // the most recently used last
  std::size_t open = 0;                        // slots taken: connections idle, leased or being opened
  std::list<std::shared_ptr<Waiter>> waiters;  // first come, first served
};

namespace {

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
  }
  // The channel holds one message, so this succeeds even before the waiter has begun to wait. If the waiter
  // is gone meanwhile, the lease dies with the channel and hands the slot on again.
  next->channel.try_send(boost::system::error_code{}, Lease(std::move(pool), std::move(conn)));
}

Lease::~Lease() {
  if (!pool_) return;
  if (conn_ && !conn_->Idle()) conn_.reset();  // closed outside the pool's lock
  handOn(std::move(pool_), std::move(conn_));
}

// Under the lock: the most recently used idle connection, else a new slot, else a place in the queue.
std::variant<Lease, std::shared_ptr<Waiter>> tryTake(const std::shared_ptr<PgPool::State>& pool) {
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
  auto waiter = std::make_shared<Waiter>(pool->executor);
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
  auto got = tryTake(pool);
  if (auto* lease = std::get_if<Lease>(&got)) co_return std::move(*lease);
  QueuedWaiter queued{std::move(pool), std::get<std::shared_ptr<Waiter>>(std::move(got))};
  auto [ec, lease] = co_await queued.waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail("waiting for a database connection: " + ec.message());
  co_return std::move(lease);
}

// A slot with a live connection: an idle one that the server has not closed, else a new one. A failed attempt
// frees the slot (the lease's destructor), waking the next waiter to try in its turn.
Task<Result<Lease>> acquire(std::shared_ptr<PgPool::State> pool) {
  auto lease = co_await take(pool);
  if (!lease) co_return std::move(lease);
  // After a server restart every idle connection is dead: noticing it here costs a reconnect, not a request.
  if (lease->Conn() && lease->Conn()->ClosedByServer()) lease->Conn().reset();
  if (!lease->Conn()) {
    auto conn = co_await PgConn::Connect(pool->executor, pool->conninfo);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    lease->Conn() = std::move(*conn);
  }
  co_return std::move(lease);
}

void appendSetting(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "' ";
}

}  // namespace

constexpr const char* kDiscarded = "the held database connection was discarded";

struct PgHold::Impl {
  Lease lease;
};

PgHold::PgHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgHold::PgHold(PgHold&&) noexcept = default;
PgHold::~PgHold() = default;

Task<Result<PgResult>> PgHold::Query(std::string_view sql, Params params) {
  if (!impl_->lease.Conn()) co_return Fail(kDiscarded);
  co_return co_await impl_->lease.Conn()->Exec(sql, params.Values());
}

Task<Status> PgHold::Exec(std::string_view sql, Params params) {
  auto done = co_await Query(sql, std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Status{};
}

Task<std::vector<Result<PgResult>>> PgHold::Pipeline(std::span<const Statement> statements) {
  if (impl_->lease.Conn()) co_return co_await impl_->lease.Conn()->ExecPipeline(statements);
  std::vector<Result<PgResult>> refused;
  for (std::size_t i = 0; i < statements.size(); ++i) refused.push_back(Fail(kDiscarded));
  co_return refused;
}

void PgHold::Discard() {
  impl_->lease.Conn().reset();
}

Task<Result<PgHold>> PgPool::Hold() {
  auto lease = co_await acquire(state_);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return PgHold(std::make_unique<PgHold::Impl>(std::move(*lease)));
}

PgPool::PgPool(asio::any_io_executor executor, std::string conninfo, std::size_t max_connections)
    : state_(std::make_shared<State>(std::move(executor), std::move(conninfo),
                                     std::max<std::size_t>(max_connections, 1))) {}

PgPool::~PgPool() = default;

Task<Result<PgResult>> PgPool::Query(std::string_view sql, Params params) {
  auto lease = co_await acquire(state_);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await lease->Conn()->Exec(sql, params.Values());
}

Task<Status> PgPool::Exec(std::string_view sql, Params params) {
  auto done = co_await Query(sql, std::move(params));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Status{};
}

Task<Status> PgPool::Ping() {
  return Exec("SELECT 1");
}

std::string PgPool::ConnInfo(std::string_view host, std::string_view port, std::string_view user,
                             std::string_view password, std::string_view dbname) {
  std::string out;
  appendSetting(out, "host", host);
  appendSetting(out, "port", port);
  appendSetting(out, "user", user);
  appendSetting(out, "password", password);
  appendSetting(out, "dbname", dbname);
  out += "sslmode=disable";
  return out;
}

}  // namespace rollbook::db
