/*
 * Reads one HTTP/1.1 event stream over a loopback socket that is non-blocking once connected.
 * Received bytes gather in in_, the head is cut off its front, the body moves on to body_ without
 * its chunk framing, and blocks are cut from body_ at blank lines. The public reads turn their
 * wait into a deadline, use what is buffered first and call fill only when that is not enough.
 * After a fill that brings body bytes dechunk must run, or those bytes stay unseen in in_.
 */
#include "support/sse_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rollbook::test {
namespace {

using Clock = std::chrono::steady_clock;

// Gives 0 once less than a millisecond is left, which fill takes as a time out. The upper bound
// keeps the cast to int in range; a longer wait just polls again in fill's loop.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

int connectTo(int port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Set before connect, so that the window offered to the service is small from the start.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// send may take only part of the text, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
// closed peer show up as an error here instead of a SIGPIPE that would end the test process.
void sendAll(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      throw std::runtime_error("the request could not be sent");
    }
  }
}

}  // namespace

// For example "id: 7\ndata: a\ndata: b\n" gives id "7" and data "a\nb". An unknown field name
// throws, though the event stream standard has readers ignore it, so a misspelt field fails the
// test.
SseBlock ParseSseBlock(const std::string& raw) {
  SseBlock block;
  block.raw = raw;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // Without a colon the whole line is the name, since substr(0, npos) takes everything, and the
    // value is empty.
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // One space at most goes: "data:  x" keeps the second one.
    if (value.starts_with(' ')) value.erase(0, 1);
    if (name.empty()) {
      block.comments.push_back(value);
    } else if (name == "id") {
      block.id = value;
    } else if (name == "event") {
      block.event = value;
    } else if (name == "retry") {
      block.retry = value;
    } else if (name == "data") {
      block.data = block.data ? *block.data + "\n" + value : value;
    } else {
      throw std::runtime_error("unknown field in an event stream: " + line);
    }
  }
  return block;
}

SseClient::SseClient(int port, const std::string& target, const std::vector<std::string>& headers,
                     int receive_buffer)
    : fd_(connectTo(port, receive_buffer)) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  for (const std::string& line : headers) request += line + "\r\n";
  try {
    sendAll(fd_, request + "\r\n");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the socket has to be
    // closed here.
    Close();
    throw;
  }
}

SseClient::~SseClient() {
  Close();
}

void SseClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Appends the result of one successful recv to in_. It reads before it looks at the deadline, so
// bytes that have already arrived are picked up even when the wait has passed.
bool SseClient::fill(Clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
      return false;
    }
    const int timeout = msUntil(deadline);
    if (timeout == 0) return false;
    // The result of poll is not needed: after data, a time out or a signal the loop tries recv
    // again, and msUntil then decides whether to stop.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, timeout);
  }
}

bool SseClient::parseHead() {
  const std::size_t end = in_.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // Keeps the line break of the last header line, so that each find of "\r\n" in the loop below
  // succeeds.
  const std::string head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  if (!head.starts_with("HTTP/1.1 ")) throw std::runtime_error("not an HTTP answer: " + head);
  // "HTTP/1.1 " is 9 characters long; in "HTTP/1.1 200 OK" atoi starts at "200" and stops at the
  // space.
  status_ = std::atoi(head.c_str() + 9);
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    const std::size_t eol = head.find("\r\n", line);
    const std::string text = head.substr(line, eol - line);
    line = eol + 2;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw std::runtime_error("a header line without a colon: " + text);
    std::string value = text.substr(colon + 1);
    while (value.starts_with(' ')) value.erase(0, 1);
    headers_.emplace_back(text.substr(0, colon), value);
  }
  // Header() searches headers_, so this has to follow the loop. Chunked framing wins over a
  // Content-Length.
  chunked_ = strcasecmp(Header("Transfer-Encoding").c_str(), "chunked") == 0;
  if (!chunked_ && !Header("Content-Length").empty()) length_ = std::stoul(Header("Content-Length"));
  head_done_ = true;
  return true;
}

// Moves what has arrived of the body from in_ to body_, taking off the chunks' framing. A chunk's data is
// moved as it comes, so a block is seen before the rest of its chunk arrives.
void SseClient::dechunk() {
  if (!head_done_ || body_done_) return;
  if (!chunked_) {
    // With neither chunks nor a length, all that came is body and body_done_ stays false; the
    // close alone marks the end.
    const std::size_t n = length_ ? std::min(*length_ - body_length_, in_.size()) : in_.size();
    body_.append(in_, 0, n);
    in_.erase(0, n);
    body_length_ += n;
    if (length_ && body_length_ == *length_) body_done_ = true;
    return;
  }
  // "5\r\nhello\r\n0\r\n\r\n" runs as follows: 5 sets chunk_left_, "hello" moves to body_, the
  // empty line clears after_chunk_, 0 sets in_trailer_, and the last empty line sets body_done_.
  // This state lives in members, so input may break off at any point and the next call resumes
  // there.
  for (;;) {
    if (chunk_left_ > 0) {
      const std::size_t n = std::min(chunk_left_, in_.size());
      body_.append(in_, 0, n);
      in_.erase(0, n);
      chunk_left_ -= n;
      if (chunk_left_ > 0) return;
      after_chunk_ = true;
    }
    const std::size_t eol = in_.find("\r\n");
    if (eol == std::string::npos) return;
    const std::string line = in_.substr(0, eol);
    in_.erase(0, eol + 2);
    if (after_chunk_) {
      if (!line.empty()) throw std::runtime_error("a chunk runs past its size");
      after_chunk_ = false;
    } else if (in_trailer_) {
      if (line.empty()) body_done_ = true;
      if (body_done_) return;
    } else {
      // stoul stops at the first character that is not a hex digit, so a chunk extension after ';'
      // is ignored.
      chunk_left_ = std::stoul(line, nullptr, 16);
      in_trailer_ = chunk_left_ == 0;
    }
  }
}

bool SseClient::ReadHead(Wait wait) {
  const auto deadline = Clock::now() + wait;
  while (!head_done_) {
    if (parseHead()) break;
    if (!fill(deadline)) return false;
  }
  // Body bytes often arrive together with the head. Without this step Next would wait for more
  // input while a full block lay in in_.
  dechunk();
  return true;
}

std::string SseClient::Header(const std::string& name) const {
  for (const auto& [key, value] : headers_)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

std::optional<std::string> SseClient::ReadBody(Wait wait) {
  // Taken before ReadHead, so the head and the body share one wait.
  const auto deadline = Clock::now() + wait;
  if (!ReadHead(wait)) return std::nullopt;
  while (!body_done_) {
    if (!fill(deadline)) {
      if (!closed_) return std::nullopt;
      dechunk();
      if (!chunked_ && !length_) break;  // a body without a length ends at the close
      return std::nullopt;
    }
    dechunk();
  }
  // Hands out what Next has not already taken and leaves body_ empty.
  return std::exchange(body_, {});
}

std::optional<SseBlock> SseClient::takeBlock() {
  const std::size_t end = body_.find("\n\n");
  if (end == std::string::npos) return std::nullopt;
  SseBlock block = ParseSseBlock(body_.substr(0, end + 2));
  body_.erase(0, end + 2);
  return block;
}

std::optional<SseBlock> SseClient::Next(Wait wait) {
  const auto deadline = Clock::now() + wait;
  if (!ReadHead(wait)) return std::nullopt;
  for (;;) {
    if (auto block = takeBlock()) return block;
    // Reached only when no full block is buffered, so blocks that came before the end are still
    // delivered; an unfinished last block is not.
    if (Ended() || !fill(deadline)) return std::nullopt;
    dechunk();
  }
}

std::optional<SseBlock> SseClient::NextSkippingComments(Wait wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Passes on the time left, so a run of keep-alives cannot stretch the wait.
    auto block = Next(std::chrono::duration_cast<Wait>(deadline - Clock::now()));
    if (!block || block->id || block->data || block->retry || !block->event.empty()) return block;
  }
}

}  // namespace rollbook::test
