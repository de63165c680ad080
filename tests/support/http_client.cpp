#include "support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace rollbook::test {
namespace {

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty() && !line.starts_with("HTTP/"))
    static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

// Runs one request: `body` sets what is sent; the method is always sent as given.
HttpResponse perform(const std::string& method, const std::string& url,
                     const std::vector<std::string>& headers, const std::function<void(CURL*)>& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init");
  HttpResponse response;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  body(curl);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  return response;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  for (const std::string& line : headers) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return {};
}

HttpResponse Send(const std::string& method, const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers) {
  return perform(method, url, headers, [&](CURL* curl) {
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "DELETE") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  });
}

HttpResponse SendForm(const std::string& method, const std::string& url, const std::vector<FormPart>& parts,
                      const std::vector<std::string>& headers) {
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr,
                                                        curl_mime_free);  // outlives the handle's use
  return perform(method, url, headers, [&](CURL* curl) {
    mime.reset(curl_mime_init(curl));
    for (const FormPart& part : parts) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      curl_mime_data(field, part.value.data(), part.value.size());
      if (part.filename) {
        curl_mime_filename(field, part.filename->c_str());
        curl_mime_type(field, "application/octet-stream");
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  });
}

}  // namespace rollbook::test
