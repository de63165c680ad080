// The API's description and the page that renders it, as the build embedded them (docs/page/embedded.h):
// GET /v1/openapi.yaml, GET /v1/openapi.json, GET /docs and the files that the page loads from beside it.
#pragma once

#include "docs/page/embedded.h"
#include "platform/error/task.h"
#include "platform/http/reply.h"

namespace rollbook::v1 {

// Open to anyone; nothing here reads the request or asks the database. Each answer is the embedded file.
class DocsController {
 public:
  // docs/openapi.yaml as application/yaml, the media type registered for YAML (RFC 9512); the older
  // application/x-yaml was never registered.
  Task<http::Reply> OpenApiYamlHandler() const;
  // The same document as JSON, with the content type of the API's other JSON answers.
  Task<http::Reply> OpenApiJsonHandler() const;
  // The page, with a Content-Security-Policy under which it loads and asks nothing but this service.
  Task<http::Reply> PageHandler() const;
  // One of apidocs::PageAssets(), which live as long as the process.
  Task<http::Reply> AssetHandler(const apidocs::File& asset) const;
};

}  // namespace rollbook::v1
