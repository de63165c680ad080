// A blocking client of an event stream (text/event-stream) for black-box tests over loopback: one GET with
// the given header lines, the answer's head, the chunked body de-chunked and cut into the blocks that blank
// lines end. Every wait has a deadline, so a test that waits for what never comes fails instead of hanging.
// Between calls nothing is read: a client that stops calling is a subscriber that stops reading, whose unread
// bytes back up into the socket buffers (kept small on request) and then into the service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rollbook::test {

// One block of an event stream, up to the blank line that ends it.
struct SseBlock {
  std::string raw;                    // the block's bytes as sent, its blank line included
  std::optional<std::string> id;      // the `id:` field
  std::string event;                  // the `event:` field; empty when none
  std::optional<std::string> data;    // the `data:` lines, joined by "\n"
  std::optional<std::string> retry;   // the `retry:` field
  std::vector<std::string> comments;  // lines that start with ':', without it and one space after it
};

// Cuts the lines of one block (without its blank line) into fields, as an event stream's reader does.
SseBlock ParseSseBlock(const std::string& raw);

class SseClient {
 public:
  using Wait = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port and sends "GET target" with `headers` ("Name: value" lines). A positive
  // `receive_buffer` is set as the socket's receive buffer before the connection is made, so that a client
  // that stops reading holds little. Throws std::runtime_error when the connection is not made.
  SseClient(int port, const std::string& target, const std::vector<std::string>& headers = {},
            int receive_buffer = 0);
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  // Waits for the answer's head; false when the connection ends or the wait passes first.
  bool ReadHead(Wait wait);
  int Status() const { return status_; }
  // The first value of a header, its name in any case; empty when missing.
  std::string Header(const std::string& name) const;
  // The whole body of an answer that ends (by its length, its last chunk or the close); nullopt when the wait
  // passes first.
  std::optional<std::string> ReadBody(Wait wait);

  // The next block of the body; nullopt when the wait passes, or the body or the connection ends first
  // (Ended() tells which).
  std::optional<SseBlock> Next(Wait wait);
  // The next block that is more than comments (keep-alives).
  std::optional<SseBlock> NextSkippingComments(Wait wait);
  // The body has ended (its last chunk came) or the connection has closed.
  bool Ended() const { return body_done_ || closed_; }
  // The chunked body came to its last chunk, as a stream that ends properly does.
  bool BodyComplete() const { return body_done_; }

  void Close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on close or time out
  bool parseHead();
  void dechunk();
  std::optional<SseBlock> takeBlock();

  int fd_ = -1;
  std::string in_;    // received and not yet taken as head or body
  std::string body_;  // de-chunked body not yet cut into blocks
  bool head_done_ = false;
  bool chunked_ = false;
  std::optional<std::size_t> length_;  // of a body with Content-Length
  std::size_t body_length_ = 0;        // of it received so far
  std::size_t chunk_left_ = 0;         // bytes of the current chunk still to come
  bool after_chunk_ = false;           // the line break after a chunk's data is next
  bool in_trailer_ = false;            // the last chunk came; its trailer is next
  bool body_done_ = false;
  bool closed_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace rollbook::test
