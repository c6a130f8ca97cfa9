// Checks answers of a running service against its OpenAPI 3.1 document
// with Ajv (JSON Schema 2020-12), independently of the service's own
// code: node validate_answers.mjs DOC.json ANSWERS.jsonl
//
// Each line of ANSWERS is {"method", "path", "status", "contentType",
// "body"} (body as received, a string). An answer to a path the document
// does not describe is passed over; any other answer must have its status
// (or "default") and its content type documented, and a JSON body must
// validate against the documented schema. Prints one line per fault and
// exits 1 when there is any.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [docFile, answersFile] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docFile, "utf8"));

const ajv = new Ajv2020({ allErrors: true, strict: false });
addFormats(ajv);
// OpenAPI's numeric formats: the ranges they name.
const range = (lo, hi) => ({ type: "number", validate: (n) => Number.isInteger(n) && n >= lo && n <= hi });
ajv.addFormat("int32", range(-2147483648, 2147483647));
ajv.addFormat("int64", range(-9223372036854775808, 9223372036854775807));
ajv.addFormat("float", { type: "number", validate: () => true });
ajv.addFormat("double", { type: "number", validate: () => true });
// The whole document as one schema, so that its $refs resolve in place.
ajv.addSchema({ $id: "orvo:openapi", ...doc }, "orvo:openapi");

const pointer = (parts) => parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

const templates = Object.keys(doc.paths ?? {}).map((t) => ({
  template: t,
  re: new RegExp("^" + t.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{[^}]+\}/g, "[^/]+") + "$"),
}));
// A literal path wins over a template that also matches it.
templates.sort((a, b) => (a.template.includes("{") ? 1 : 0) - (b.template.includes("{") ? 1 : 0));

const compiled = new Map();
function validatorFor(ptr) {
  if (!compiled.has(ptr)) compiled.set(ptr, ajv.compile({ $ref: "orvo:openapi#" + ptr }));
  return compiled.get(ptr);
}

const faults = [];
let checked = 0;
const lines = readFileSync(answersFile, "utf8").split("\n").filter((l) => l.trim() !== "");
for (const line of lines) {
  const a = JSON.parse(line);
  const where = `${a.method} ${a.path} -> ${a.status}`;
  const t = templates.find((x) => x.re.test(a.path));
  if (!t) continue;
  const method = a.method.toLowerCase() === "head" ? "get" : a.method.toLowerCase();
  const op = doc.paths[t.template][method];
  if (!op) continue; // the router's 405: no operation to hold it to
  const key = op.responses?.[String(a.status)] ? String(a.status) : op.responses?.default ? "default" : null;
  if (!key) {
    faults.push(`${where}: status ${a.status} is not documented for ${method.toUpperCase()} ${t.template}`);
    continue;
  }
  const resp = op.responses[key];
  const media = (a.contentType ?? "").split(";")[0].trim().toLowerCase();
  if (!resp.content) {
    if (a.body !== "" && a.status !== 204 && method !== "head")
      faults.push(`${where}: a body of ${media || "no type"} where the document has none`);
    continue;
  }
  if (!(media in resp.content)) {
    faults.push(`${where}: content type ${JSON.stringify(media)} is not one of ${Object.keys(resp.content).join(", ")}`);
    continue;
  }
  if (method === "head") continue;
  let value = a.body;
  if (media.endsWith("json")) {
    try {
      value = JSON.parse(a.body);
    } catch (e) {
      faults.push(`${where}: body is not JSON: ${e.message}`);
      continue;
    }
  }
  const ptr = "/" + pointer(["paths", t.template, method, "responses", key, "content", media, "schema"]);
  const validate = validatorFor(ptr);
  checked++;
  if (!validate(value)) {
    const errs = validate.errors
      .slice(0, 8)
      .map((e) => `${e.instancePath || "/"} ${e.message}${e.params ? " " + JSON.stringify(e.params) : ""}`);
    faults.push(`${where}: ${errs.join("; ")}\n  body: ${a.body.slice(0, 600)}`);
  }
}
for (const f of faults) console.log(f);
console.log(`${checked} answers checked, ${faults.length} faults`);
process.exitCode = faults.length ? 1 : 0;
