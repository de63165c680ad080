// The API's description and the page that renders it, as the real binary serves them: the document the build
// embedded, byte for byte and as JSON, to anyone; the page and its files, from this service alone; each
// logged as a route is.
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include "support/http_client.h"
#include "support/service.h"
#include "versions/v1/router/routes.h"

#ifndef ROLLBOOK_OPENAPI
#error "ROLLBOOK_OPENAPI must name docs/openapi.yaml"
#endif

namespace rollbook::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Operation = std::pair<std::string, std::string>;  // method in upper case, whole path

class ApiDocs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(DefaultOptions()); }
  static void TearDownTestSuite() { delete service_; }
  static HttpResponse Get(const std::string& path) { return Send("GET", service_->Url(path)); }
  static Service* service_;
};
Service* ApiDocs::service_ = nullptr;

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<Operation> registeredOperations() {
  std::set<Operation> out;
  auto add = [&out](const v1::Route& r, std::string_view prefix) {
    out.emplace(std::string(boost::beast::http::to_string(r.verb)),
                std::string(prefix) + std::string(r.path));
  };
  for (const v1::Route& r : v1::RouteTable()) add(r, v1::kPathPrefix);
  for (const v1::Route& r : v1::PageRouteTable()) add(r, "");
  return out;
}

// The (method, path) pairs of a parsed document's `paths`.
std::set<Operation> documentedOperations(const boost::json::object& document) {
  std::set<Operation> out;
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.emplace(upper, std::string(path));
    }
  }
  return out;
}

TEST_F(ApiDocs, ServesTheDocumentItWasBuiltWithToAnyone) {
  const std::string source = readFile(ROLLBOOK_OPENAPI);
  ASSERT_FALSE(source.empty()) << "cannot read " << ROLLBOOK_OPENAPI;
  HttpResponse yaml = Get("/v1/openapi.yaml");
  EXPECT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.Header("Content-Type"), "application/yaml");
  EXPECT_TRUE(yaml.body == source) << "GET /v1/openapi.yaml differs from " << ROLLBOOK_OPENAPI;

  HttpResponse json = Get("/v1/openapi.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json; charset=utf-8");
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json.body, ec);
  ASSERT_FALSE(ec) << ec.message();
  const boost::json::object& document = parsed.as_object();
  // Values that YAML could read as another type than their text spells stay what the document wrote.
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  EXPECT_EQ(document.at("info").at("version"), "1");
  EXPECT_EQ(document.at("servers").at(0).at("url"), "/");
  EXPECT_EQ(documentedOperations(document), registeredOperations());
}

// Every file the page names is one this service serves (or inline), with its content type; the page's policy
// keeps the browser from asking anything of another host.
TEST_F(ApiDocs, PageLoadsEverythingFromThisService) {
  HttpResponse page = Get("/docs");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_THAT(page.body, Not(HasSubstr("//"))) << "the page names another host";

  struct Loaded {
    std::string path, content_type;
  };
  std::vector<Loaded> loaded;
  const std::regex reference(R"re((src|href)="([^"]*)")re");
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), reference), end; it != end; ++it) {
    const std::string target = (*it)[2];
    if (target == "data:,") continue;  // the empty icon, so that the browser asks for none
    loaded.push_back(
        {target, (*it)[1] == "src" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8"});
  }
  ASSERT_EQ(loaded.size(), 3u) << page.body;
  for (const Loaded& file : loaded) {
    SCOPED_TRACE(file.path);
    HttpResponse r = Get(file.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), file.content_type);
    EXPECT_GT(r.body.size(), 100u);
  }
  HttpResponse init = Get("/docs/init.js");
  EXPECT_THAT(init.body, HasSubstr(R"(url: "/v1/openapi.json")"));
  EXPECT_THAT(init.body, HasSubstr("validatorUrl: null"));

  HttpResponse slash = Get("/docs/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/docs");
}

TEST_F(ApiDocs, EachRequestLeavesItsLogLine) {
  const std::vector<std::string> paths = {"/docs", "/docs/swagger-ui.css", "/v1/openapi.yaml",
                                          "/v1/openapi.json"};
  for (const std::string& path : paths) EXPECT_EQ(Get(path).status, 200) << path;
  // A line is written after its answer, from the loop that served it: wait for each one.
  for (const std::string& path : paths) ASSERT_TRUE(service_->WaitForStdout('"' + path + "\"\n")) << path;
  const std::string out = service_->Stdout();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string quoted = std::regex_replace(path, std::regex(R"(\.)"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\| 200 \|[^\n]*\| GET      ")" + quoted + "\"\n")))
        << out;
  }
}

}  // namespace
}  // namespace rollbook::test
