// A plain HTTP client on libcurl for black-box tests: no redirects followed, every header kept.
#pragma once

#include <optional>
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

// One member of a multipart form: a field, or a file when `filename` is set (sent as
// application/octet-stream).
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

// Sends `parts` as a multipart/form-data body, encoded by libcurl, with any method.
HttpResponse SendForm(const std::string& method, const std::string& url, const std::vector<FormPart>& parts,
                      const std::vector<std::string>& headers = {});

}  // namespace rollbook::test
