#include "platform/db/pg_cancel.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/error/c_free.h"

namespace rollbook::db {
namespace {

using CancelPtr = std::unique_ptr<PGcancel, CFree<PQfreeCancel>>;

// How long the process, on its way out, waits for the cancel requests still queued.
constexpr std::chrono::seconds kExitWait{5};

// One thread sends the queued requests, in order. It lives for the rest of the process (never destroyed, so
// that nothing of it meets the exit's destructors); the exit waits for its queue to empty.
class Canceller {
 public:
  Canceller() {
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Instance().AwaitEmpty(); });
  }

  static Canceller& Instance() {
    static Canceller& canceller = *new Canceller;
    return canceller;
  }

  void Queue(CancelPtr cancel) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(cancel));
    wake_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      CancelPtr next = std::move(queue_.front());
      queue_.pop_front();
      ++sending_;
      lock.unlock();
      char why[256];
      PQcancel(next.get(), why, sizeof why);  // a failure leaves only the server's own deadlines
      next.reset();
      lock.lock();
      --sending_;
      wake_.notify_all();
    }
  }

  void AwaitEmpty() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kExitWait, [this] { return queue_.empty() && sending_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<CancelPtr> queue_;
  int sending_ = 0;
};

}  // namespace

void CancelRunningStatement(PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_ACTIVE)
    return;
  CancelPtr cancel{PQgetCancel(conn)};
  if (cancel) Canceller::Instance().Queue(std::move(cancel));
}

}  // namespace rollbook::db
