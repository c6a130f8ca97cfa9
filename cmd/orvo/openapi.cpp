/*
 * Builds the API document in memory and prints it to standard output; help goes to standard error,
 * so a redirected file never receives the usage text.
 */
#include <iostream>

#include "app/app.h"
#include "base/quote.h"
#include "cli.h"
#include "cliout/cliout.h"

namespace orvo::cmd {
namespace {

Error openapiCmd(const Context&, const std::vector<std::string>& args) {
    if (!args.empty() && helpRequest(args[0])) {
        std::cerr << "usage: orvo openapi > openapi.json\n\n"
                     "Prints the API's OpenAPI 3.1 document; needs no data folder and no running orvo.\n"
                  << std::flush;
        return {};
    }
    if (!args.empty()) return Errorf("openapi takes no arguments, got {}", Quote(args[0]));
    auto doc = app::OpenAPISpec();
    // Checked before anything is printed, so a failed generation writes nothing to standard
    // output.
    if (!doc) return Errorf("generate the API document: {}", doc.error());
    cliout::Writer w = cliout::New(std::cout);
    w.Printf("{}\n", *doc);
    return w.Err();
}

const bool kRegistered = Register("openapi", "print the OpenAPI 3.1 document of the API", openapiCmd);

}  // namespace
}  // namespace orvo::cmd
