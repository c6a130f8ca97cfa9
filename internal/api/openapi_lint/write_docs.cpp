// Writes the API's four OpenAPI documents into a folder, for the validator.
#include <fstream>
#include <iostream>

#include "api/internal.h"

// Exits with 2 for wrong usage, 1 when a conversion or a write fails, and 0 once all four files
// are written.
int main(int argc, char** argv) {
    using namespace orvo;
    if (argc != 2) {
        std::cerr << "usage: write_docs DIR\n";
        return 2;
    }
    // Empty dependencies are enough because routes are only registered and described here; no
    // handler runs.
    auto s = api::newServer(api::Deps{});
    httpserver::Router r;
    auto a = api::newAPI(&r, *s);
    api::registerAll(*a, *s);
    std::string dir = argv[1];
    auto y31 = httpapi::ToYAML(a->Document());
    auto y30 = httpapi::ToYAML(a->Document30());
    // Checked before any file is opened, so a failed conversion leaves the folder untouched.
    if (!y31 || !y30) {
        std::cerr << "yaml: " << (y31 ? y30.error() : y31.error()).message() << "\n";
        return 1;
    }
    const std::pair<std::string, std::string> docs[] = {
        {"openapi.json", httpapi::ToJSONText(a->Document())},
        {"openapi.yaml", *y31},
        {"openapi-3.0.json", httpapi::ToJSONText(a->Document30())},
        {"openapi-3.0.yaml", *y30},
    };
    for (const auto& [name, text] : docs) {
        std::ofstream f(dir + "/" + name);
        f << text;
        if (!f) {
            std::cerr << "cannot write " << dir << "/" << name << "\n";
            return 1;
        }
    }
    return 0;
}
