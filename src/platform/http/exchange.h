// One request on a connection, from its head to its answer: the target read, the route found, the route's
// access check run on the head, the body read, the handler run, and the answer written, logged and counted.
// The exchange's state lives in one object, so that each step reads it instead of taking it as arguments.
#pragma once

#include <any>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/answer_writer.h"
#include "platform/http/engine.h"

namespace rollbook::http {

class Exchange {
 public:
  // For the request whose head has just been read into `head` on `link`.
  Exchange(Server::Impl& engine, Link& link, HeadParser& head);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Answers the request; false when the connection must close. A route's access check runs on the head
  // alone; the body is read only once a route takes the request and its check lets it in.
  Task<bool> Run();

 private:
  // What the engine takes from a request's target once its head is read. The views stay valid while the head
  // moves from parser to parser: a message's fields keep their storage when moved.
  struct Incoming {
    std::string path;  // percent-decoded
    std::string_view raw_query;
    std::string_view route = kUnmatched;  // the metrics' label: static, or the router's own text
    bool routed = false;                  // a route of the table takes it
  };

  Task<bool> AnswerAtOnce(const std::string& redirect);
  Task<bool> Refuse(const Request& request, Reply& refusal);
  Task<bool> ReadBodyAndAnswer(const Handler& handler, std::any caller);
  Task<bool> BodyFailed(const RequestHead& message, const RequestBody& body, const beast::error_code& ec,
                        bool too_slow);
  Task<bool> DropBody();
  Task<bool> Deliver(const Request& request, Reply& reply, bool keep_alive);
  Task<bool> WriteUnlogged(Reply& reply, bool keep_alive);
  Task<Written> Write(Reply& reply, bool keep_alive);

  // The request a handler, an access check, the log and a crash report see: `message` is the head as the
  // parser that holds it now has it.
  Request MakeRequest(const RequestHead& message, const RequestBody& body) const;
  void LogRequest(const Request& request, unsigned status, const Written& written);
  // Counts an answered request (in this thread's shard of the counts: no lock).
  void Count(unsigned status);
  // Whether the answer being written is the connection's last: a stop has begun and no further request has
  // come on it already.
  bool LastAnswer() const;

  Server::Impl& engine_;
  Link& link_;
  HeadParser& head_;  // moved into the body's parser once the body is read
  const Verb verb_;
  const unsigned version_;
  const std::chrono::steady_clock::time_point started_;
  const metrics::RequestMetrics::InFlight in_flight_;
  Incoming in_;
};

}  // namespace rollbook::http
