// The API's description and its docs page, as the build embedded them (docs/page/embed.cjs makes the
// definitions): what GET /v1/openapi.yaml, GET /v1/openapi.json and GET /docs answer never differs from the
// document the binary was built with.
#pragma once

#include <span>
#include <string_view>

namespace rollbook::apidocs {

// A file the service serves as it is, at `path`.
struct File {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// docs/openapi.yaml, byte for byte.
std::string_view OpenApiYaml();

// The same document as compact JSON.
std::string_view OpenApiJson();

// The HTML page that renders the document (GET /docs), and the files it loads, each at its own path: Swagger
// UI's stylesheet and bundle, and the script that points the bundle at GET /v1/openapi.json.
std::string_view PageHtml();
std::span<const File> PageAssets();

}  // namespace rollbook::apidocs
