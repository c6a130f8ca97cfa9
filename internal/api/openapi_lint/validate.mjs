// Validates OpenAPI documents (3.0 or 3.1, JSON or YAML) with
// swagger-parser: node validate.mjs FILE...
import SwaggerParser from "@apidevtools/swagger-parser";

for (const file of process.argv.slice(2)) {
  try {
    const api = await SwaggerParser.validate(file);
    console.log(`${file}: valid OpenAPI ${api.openapi}`);
  } catch (err) {
    console.error(`${file}: ${err.message}`);
    process.exitCode = 1;
  }
}
