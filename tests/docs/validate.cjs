// Checks an OpenAPI document: that it is valid OpenAPI 3.1 (the official schema, every $ref resolved), that every
// schema in it compiles as strict JSON Schema 2020-12, that every example fits its schema, and that every operation
// documents its success, its refusals and each answer's example.
//
// usage: node validate.cjs OPENAPI_YAML TOOLS_DIR   (TOOLS_DIR holds the node_modules of package.json here)
"use strict";

const path = require("node:path");
const { createRequire } = require("node:module");

const [docPath, toolsDir] = process.argv.slice(2);
if (!docPath || !toolsDir) {
  console.error("usage: node validate.cjs OPENAPI_YAML TOOLS_DIR");
  process.exit(2);
}
const load = createRequire(path.join(path.resolve(toolsDir), "package.json"));
const SwaggerParser = load("@apidevtools/swagger-parser");
const Ajv2020 = load("ajv/dist/2020");

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const problems = [];

function makeAjv() {
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  // Schema keywords that OpenAPI adds to JSON Schema; none of them constrains a value.
  ajv.addVocabulary(["example", "discriminator", "xml", "externalDocs"]);
  ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
  ajv.addFormat("int32", { type: "number", validate: (n) => Number.isInteger(n) && Math.abs(n) <= 2 ** 31 });
  return ajv;
}

// Compiles `schema` (already dereferenced) and checks each example against it.
function checkExamples(ajv, where, schema, examples) {
  if (schema === undefined) {
    if (examples.length > 0) problems.push(`${where}: examples without a schema`);
    return;
  }
  let validate;
  try {
    validate = ajv.compile(schema);
  } catch (e) {
    problems.push(`${where}: the schema does not compile: ${e.message}`);
    return;
  }
  for (const [name, value] of examples) {
    if (!validate(value)) {
      problems.push(`${where} example ${name}: ${ajv.errorsText(validate.errors)} in ${JSON.stringify(value)}`);
    }
  }
}

// The examples of a media type, parameter or header object, as [name, value] pairs.
function examplesOf(object) {
  const out = [];
  if ("example" in object) out.push(["(example)", object.example]);
  for (const [name, example] of Object.entries(object.examples || {})) {
    if (!("value" in example)) problems.push(`example ${name} has no value`);
    else out.push([name, example.value]);
  }
  return out;
}

async function main() {
  const raw = await SwaggerParser.parse(docPath);
  if (typeof raw.openapi !== "string" || !raw.openapi.startsWith("3.1.")) {
    throw new Error(`openapi is ${JSON.stringify(raw.openapi)}, not 3.1.x`);
  }
  const api = await SwaggerParser.validate(docPath);
  const ajv = makeAjv();

  for (const [name, schema] of Object.entries(api.components?.schemas || {})) {
    checkExamples(ajv, `components.schemas.${name}`, schema, []);
  }

  const operationIds = new Set();
  for (const [route, item] of Object.entries(api.paths || {})) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const where = `${method.toUpperCase()} ${route}`;
      if (!op.operationId) problems.push(`${where}: no operationId`);
      else if (operationIds.has(op.operationId)) problems.push(`${where}: operationId ${op.operationId} repeats`);
      operationIds.add(op.operationId);

      for (const p of op.parameters || []) {
        checkExamples(ajv, `${where} parameter ${p.name}`, p.schema, examplesOf(p));
      }
      for (const [type, media] of Object.entries(op.requestBody?.content || {})) {
        checkExamples(ajv, `${where} request ${type}`, media.schema, examplesOf(media));
      }

      const responses = op.responses || {};
      const secured = (op.security || api.security || []).length > 0;
      if (!responses["200"]) problems.push(`${where}: no 200 answer`);
      if (secured && !responses["401"]) problems.push(`${where}: needs a token but has no 401 answer`);
      for (const [status, response] of Object.entries(responses)) {
        for (const [header, h] of Object.entries(response.headers || {})) {
          checkExamples(ajv, `${where} ${status} header ${header}`, h.schema, examplesOf(h));
        }
        for (const [type, media] of Object.entries(response.content || {})) {
          const examples = examplesOf(media);
          if (examples.length === 0) problems.push(`${where} ${status} ${type}: no example`);
          checkExamples(ajv, `${where} ${status} ${type}`, media.schema, examples);
        }
      }
    }
  }
  if (operationIds.size === 0) problems.push("the document has no operation");
}

main().then(
  () => {
    if (problems.length > 0) {
      for (const p of problems) console.error(p);
      console.error(`${docPath}: ${problems.length} problem(s)`);
      process.exit(1);
    }
    console.log(`${docPath}: valid OpenAPI 3.1; schemas and examples agree`);
  },
  (e) => {
    console.error(`${docPath}: ${e.message}`);
    process.exit(1);
  },
);
