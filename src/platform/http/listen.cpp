// Where the engine listens (the address and port parsed, IPv6 with IPv4 beside it, or IPv4 alone) and how it
// runs: the accept loop, the loops themselves, and the signals that begin the stop (drain.cpp). Apart from
// serving, which starts once a connection has been accepted.
#include <charconv>
#include <csignal>

#include <fmt/format.h>

#include "platform/http/engine.h"

namespace rollbook::http {
namespace {

// The listening endpoint of `address`: every local address (one socket for IPv6 and IPv4) when empty.
Result<asio::ip::address> listenAddress(std::string_view address) {
  if (address.empty()) return asio::ip::address(asio::ip::address_v6::any());
  if (address == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  beast::error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  if (ec) return Fail("not an IPv4 or IPv6 address");
  return parsed;
}

}  // namespace

Status Server::Listen(std::string_view port, std::string_view address) {
  const std::string where = fmt::format("{}:{}", address, port);
  unsigned number = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail(fmt::format("listen on {}: unknown port", where));
  }
  auto ip = listenAddress(address);
  if (!ip) return Fail(fmt::format("listen on {}: {}", where, ip.error().text));
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  tcp::endpoint endpoint(*ip, static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && address.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && address.empty()) {
    // A host without IPv6: IPv4 alone.
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(number));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen on {}: {}", where, ec.message()));
  const tcp::endpoint bound = acceptor.local_endpoint();
  if (address.empty()) {
    impl_->local_address = fmt::format(":{}", bound.port());
  } else if (bound.address().is_v6()) {
    impl_->local_address = fmt::format("[{}]:{}", bound.address().to_string(), bound.port());
  } else {
    impl_->local_address = fmt::format("{}:{}", bound.address().to_string(), bound.port());
  }
  impl_->loopback_only = !address.empty() && bound.address().is_loopback();
  return {};
}

std::string_view Server::LocalAddress() const {
  return impl_->local_address;
}

bool Server::LoopbackOnly() const {
  return impl_->loopback_only;
}

void Server::Run() {
  auto& io = impl_->io;
  asio::co_spawn(io, impl_->AcceptLoop(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer delay(io);  // the lame duck's
  signals.async_wait([this, &signals, &delay](const beast::error_code& ec, int) {
    if (!ec) impl_->StopOnSignal(signals, delay);
  });
  impl_->loops.Run();
  impl_->FinishBlockingWork();
}

}  // namespace rollbook::http
