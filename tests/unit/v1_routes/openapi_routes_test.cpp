// The published API description, docs/openapi.yaml, names exactly the routes that the service registers: the
// (method, path) pairs of its `paths:` section against RouteTable() under its prefix and PageRouteTable().
#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "versions/v1/router/routes.h"

#ifndef ROLLBOOK_OPENAPI
#error "ROLLBOOK_OPENAPI must name docs/openapi.yaml"
#endif

namespace rollbook::v1 {
namespace {

using Route = std::pair<std::string, std::string>;  // method in upper case, whole path

constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                      "options", "head", "patch", "trace"};

// What the `paths:` section of a document names.
struct PathsSection {
  bool found = false;                     // the document has a top-level `paths:` key
  std::vector<Route> routes;              // in document order; a pair named twice is here twice
  std::vector<std::string> without_verb;  // path keys under which no operation key was read
};

std::size_t indentOf(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos ? line.size() : line.find_first_not_of(' ');
}

// The key of a `key:` line (after its indentation), unquoted; empty when the line is no mapping key.
std::string keyOf(std::string_view text) {
  std::size_t end = text.find(": ");
  if (end == std::string_view::npos) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty() || text.back() != ':') return {};
    end = text.size() - 1;
  }
  std::string_view key = text.substr(0, end);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
    key = key.substr(1, key.size() - 2);
  return std::string(key);
}

// Reads the `paths:` section line by line: path keys are indented by two spaces, operation keys (lower-case
// method names) by four. Other keys at those depths (`parameters`, `summary`, extensions) and everything
// deeper are skipped; the section ends at the next line that is not indented. Comments and blank lines are
// skipped.
PathsSection readPaths(std::istream& in) {
  PathsSection out;
  bool inside = false;
  std::string path;
  bool path_has_verb = true;
  auto closePath = [&] {
    if (!path.empty() && !path_has_verb) out.without_verb.push_back(path);
    path.clear();
    path_has_verb = true;
  };
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view = line;
    std::size_t indent = indentOf(view);
    std::string_view text = view.substr(indent);
    if (text.empty() || text == "\r" || text.front() == '#') continue;
    if (indent == 0) {
      if (inside) closePath();
      inside = keyOf(text) == "paths";
      out.found = out.found || inside;
      continue;
    }
    if (!inside) continue;
    if (indent == 2) {
      closePath();
      std::string key = keyOf(text);
      if (key.starts_with('/')) {
        path = key;
        path_has_verb = false;
      }
    } else if (indent == 4 && !path.empty()) {
      std::string key = keyOf(text);
      if (std::find(kMethods.begin(), kMethods.end(), key) == kMethods.end()) continue;
      std::string method = key;
      std::transform(method.begin(), method.end(), method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      out.routes.emplace_back(method, path);
      path_has_verb = true;
    }
  }
  if (inside) closePath();
  return out;
}

PathsSection readPathsOf(const std::string& text) {
  std::istringstream in(text);
  return readPaths(in);
}

// The pairs named more than once.
std::vector<Route> repeated(const std::vector<Route>& routes) {
  std::map<Route, int> count;
  for (const Route& r : routes) ++count[r];
  std::vector<Route> out;
  for (const auto& [route, n] : count)
    if (n > 1) out.push_back(route);
  return out;
}

std::string listed(const std::vector<Route>& routes) {
  std::string out;
  for (const auto& [method, path] : routes) out += "\n  " + method + " " + path;
  return out.empty() ? " none" : out;
}

std::vector<Route> difference(const std::set<Route>& a, const std::set<Route>& b) {
  std::vector<Route> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(OpenApiPathsReader, ReadsPathAndMethodKeysOnlyAtTheirDepths) {
  PathsSection read = readPathsOf(
      "openapi: 3.1.0\n"
      "info:\n"
      "  title: x\n"
      "  description: |\n"
      "    get: not an operation\n"
      "# paths: a comment\n"
      "paths:\n"
      "  /v1/a:\n"
      "    summary: path-level keys are no operations\n"
      "    parameters: []\n"
      "    get:\n"
      "      responses:\n"
      "        post: deeper keys are no operations\n"
      "\n"
      "    # delete: a comment\n"
      "    post: {}\r\n"
      "  \"/v1/b\":\n"
      "    PATCH:\n"
      "    patch:\n"
      "  x-extension:\n"
      "    put: {}\n"
      "  /v1/c: {get: {}}\n"
      "  '/v1/d' :\n"
      "    delete: {}\n"
      "components:\n"
      "  /v1/e:\n"
      "    get: {}\n");
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.routes, (std::vector<Route>{
                             {"GET", "/v1/a"}, {"POST", "/v1/a"}, {"PATCH", "/v1/b"}, {"DELETE", "/v1/d"}}));
  EXPECT_EQ(read.without_verb, (std::vector<std::string>{"/v1/c"}));
}

TEST(OpenApiPathsReader, NoPathsSection) {
  PathsSection read = readPathsOf("openapi: 3.1.0\ninfo:\n  title: x\n");
  EXPECT_FALSE(read.found);
  EXPECT_TRUE(read.routes.empty());
}

TEST(OpenApiRoutes, DocumentNamesExactlyTheRegisteredRoutes) {
  std::ifstream in(ROLLBOOK_OPENAPI);
  ASSERT_TRUE(in) << "cannot read " << ROLLBOOK_OPENAPI;
  PathsSection document = readPaths(in);
  ASSERT_TRUE(document.found) << ROLLBOOK_OPENAPI << " has no paths: section";
  EXPECT_TRUE(document.without_verb.empty()) << "path keys without a four-space-indented operation: "
                                             << ::testing::PrintToString(document.without_verb);
  EXPECT_TRUE(repeated(document.routes).empty())
      << "operations the document names twice:" << listed(repeated(document.routes));

  std::vector<Route> registered;
  for (const v1::Route& r : RouteTable())
    registered.emplace_back(std::string(boost::beast::http::to_string(r.verb)),
                            std::string(kPathPrefix) + std::string(r.path));
  for (const v1::Route& r : PageRouteTable())
    registered.emplace_back(std::string(boost::beast::http::to_string(r.verb)), std::string(r.path));
  ASSERT_FALSE(registered.empty());
  EXPECT_TRUE(repeated(registered).empty()) << "routes registered twice:" << listed(repeated(registered));

  std::set<Route> in_document(document.routes.begin(), document.routes.end());
  std::set<Route> in_service(registered.begin(), registered.end());
  EXPECT_TRUE(difference(in_service, in_document).empty())
      << "routes the service registers but " << ROLLBOOK_OPENAPI
      << " does not describe:" << listed(difference(in_service, in_document));
  EXPECT_TRUE(difference(in_document, in_service).empty())
      << "operations " << ROLLBOOK_OPENAPI
      << " describes but the service does not register:" << listed(difference(in_document, in_service));
}

}  // namespace
}  // namespace rollbook::v1
