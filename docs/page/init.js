// Renders the description that this service serves, from this service: the page asks no other host.
"use strict";
window.ui = SwaggerUIBundle({
  url: "/v1/openapi.json",
  dom_id: "#api",
  // The plain layout: the standalone one adds a bar that loads any document from any address.
  layout: "BaseLayout",
  deepLinking: true,
  // By default the page would send the document to an outside validator for a badge.
  validatorUrl: null,
});
