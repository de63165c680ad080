// A plain HTTP client on libcurl for black-box tests: no redirects followed, every header kept.
#pragma once

#include <string>
#include <vector>

namespace rollbook::test {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;                   // "Name: value" lines, without the status line
  std::string Header(const std::string& name) const;  // first value, case-insensitive; empty when missing
};

HttpResponse Send(const std::string& method, const std::string& url, const std::string& body = {},
                  const std::vector<std::string>& headers = {});

}  // namespace rollbook::test
