#include "versions/v1/controllers/docs/docs_controller.h"

#include <string>
#include <string_view>

namespace rollbook::v1 {
namespace {

constexpr std::string_view kYamlType = "application/yaml";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Scripts, styles and the document come from this service only, nothing inline runs, and the page can be
// neither framed nor made to post elsewhere. The `data:` images are the icons inside Swagger UI's stylesheet.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

http::Reply fileReply(std::string_view content_type, std::string_view body) {
  return http::Reply{200, content_type, std::string(body), {}};
}

}  // namespace

Task<http::Reply> DocsController::OpenApiYamlHandler() const {
  co_return fileReply(kYamlType, apidocs::OpenApiYaml());
}

Task<http::Reply> DocsController::OpenApiJsonHandler() const {
  co_return fileReply(kJsonType, apidocs::OpenApiJson());
}

Task<http::Reply> DocsController::PageHandler() const {
  http::Reply reply = fileReply(kHtmlType, apidocs::PageHtml());
  reply.headers.emplace_back("Content-Security-Policy", std::string(kPagePolicy));
  co_return reply;
}

Task<http::Reply> DocsController::AssetHandler(const apidocs::File& asset) const {
  co_return fileReply(asset.content_type, asset.body);
}

}  // namespace rollbook::v1
