// The stop: the lame duck's delay after the first signal, then the listener closed, idle connections ended
// and requests in flight drained within the grace period; the linger that lets a client read its answer
// before a close; and the wait for blocking file work once the loops have stopped. Apart from serving, which
// only asks whether a stop has begun.
#include <csignal>

#include <fmt/format.h>

#include "platform/fs/blocking.h"
#include "platform/http/engine.h"
#include "platform/log/log.h"

namespace rollbook::http {
namespace {

using std::chrono::steady_clock;

// How long a connection that closes after its answer goes on dropping what its client sends.
constexpr std::chrono::seconds kLingerTime{1};
// How long a stop waits for blocking file work once the event loops have stopped.
constexpr std::chrono::seconds kBlockingWorkWait{2};

}  // namespace

Task<void> Linger(Link& link) {
  beast::error_code ec;
  link.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  link.buffer.clear();
  link.stream.expires_after(kLingerTime);
  for (std::uint64_t dropped = 0; dropped < kDropLimit;) {
    auto [read_ec, n] = co_await link.stream.async_read_some(link.buffer.prepare(16 * 1024), kUseTuple);
    if (read_ec) co_return;
    dropped += n;
  }
}

// After the first signal: not ready from now, and the stop once the delay has passed. The lame duck's end:
// the delay passed, or a second signal cut it short (the operator wants the stop now, and the stop still
// answers what is in flight; only a signal during the stop ends the process at once).
void Server::Impl::StopOnSignal(asio::signal_set& signals, asio::steady_timer& delay) {
  lame_duck = true;
  auto second = [this](const beast::error_code& ec, int signal) {
    if (ec) return;
    // Asked twice: pending lines reach standard output, then the process ends as the signal would end it.
    request_log.Flush();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  };
  auto stop = [this, &signals, second](const beast::error_code&) {
    signals.async_wait(second);
    BeginStop();
    asio::co_spawn(io, Drain(), asio::detached);
  };
  if (limits.shutdown_delay.count() == 0) return stop({});
  // An operator at a terminal sees why the process has not stopped yet.
  const std::chrono::duration<double> delay_seconds = limits.shutdown_delay;
  log::Line(fmt::format("Stopping in {:g} s; not ready meanwhile (a second signal stops now)",
                        delay_seconds.count()));
  delay.expires_after(limits.shutdown_delay);
  delay.async_wait(stop);
  signals.async_wait([&delay](const beast::error_code& again, int) {
    if (!again) delay.cancel();
  });
}

// Stops accepting and ends the wait of every connection that waits for a request with none received; the
// others close after their answers.
void Server::Impl::BeginStop() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  if (on_stop) on_stop();
  std::lock_guard lock(registry->mutex);
  for (auto& [connection, loop] : registry->connections) {
    // On the connection's loop, where its state changes.
    asio::post(loop, [r = registry, c = connection] { StopWaiting(r, c, true); });
  }
}

// Lets requests in flight finish, within the grace period, then stops the event loop.
Task<void> Server::Impl::Drain() {
  const auto deadline = steady_clock::now() + limits.shutdown_grace;
  while (registry->Size() > 0 && steady_clock::now() < deadline) {
    asio::steady_timer pause(io, std::chrono::milliseconds(20));
    co_await pause.async_wait(kUseTuple);
  }
  loops.Stop();
}

// The loops have stopped but still exist: blocking work that ends now hands its result to a stopped loop,
// which drops it with the loop; work that runs on is abandoned and never touches a loop again.
void Server::Impl::FinishBlockingWork() {
  if (!fs::FinishBlocking(kBlockingWorkWait))
    log::Line("Stopped with blocking file work still running; it is abandoned");
}

}  // namespace rollbook::http
