// What a handler sees of a request: method, path, query, headers and body. Views point into the message that
// the engine keeps alive until the handler's answer is written.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "platform/http/request_body.h"

namespace rollbook::http {

using Verb = boost::beast::http::verb;

class Request {
 public:
  using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

  Request(Verb verb, std::string_view method, std::string path, std::string_view raw_query,
          HeaderList headers, const RequestBody& body)
      : verb_(verb),
        method_(method),
        path_(std::move(path)),
        raw_query_(raw_query),
        headers_(std::move(headers)),
        body_(body) {}

  Verb verb() const { return verb_; }
  std::string_view Method() const { return method_; }
  // The percent-decoded path.
  std::string_view Path() const { return path_; }
  // The query string as received, without the "?".
  std::string_view RawQuery() const { return raw_query_; }
  const HeaderList& Headers() const { return headers_; }
  const RequestBody& Body() const { return body_; }

  // The first value of a header, names compared without regard to letter case; empty when missing.
  std::string_view Header(std::string_view name) const;

  // The first value of a query parameter, URL-decoded; empty when missing.
  std::string Query(std::string_view name) const;

  // What the route's access check made of the caller (the verified claims of a token, say); empty for a route
  // without one.
  const std::any& Caller() const { return caller_; }
  void SetCaller(std::any caller) { caller_ = std::move(caller); }

  // The route that took the request, as the route table holds it ("/v1/class"; the method is Method()); empty
  // for the engine's own paths. It lives as long as the router.
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view route) { route_ = route; }

 private:
  Verb verb_;
  std::string_view method_;
  std::string path_;
  std::string_view raw_query_;
  HeaderList headers_;
  const RequestBody& body_;
  std::any caller_;
  std::string_view route_;
};

}  // namespace rollbook::http
