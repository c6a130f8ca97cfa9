// Answers of a running orvo serve held to the OpenAPI document it serves,
// by an independent validator from npm (Ajv, installed beside the
// document's own check): the end-to-end tests record what they receive and
// check it, each fault failing the running test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "base/require_test.h"
#include "base/subprocess.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "sqldb/testdb.h"

extern char** environ;

namespace orvo::cmd {

class AnswerLog {
public:
    // dir: a folder of the caller's for the document and the answers.
    explicit AnswerLog(std::string dir) : dir_(std::move(dir)) {}

    // One answer as received; any thread.
    void Record(const std::string& method, const std::string& path, int status, const std::string& contentType,
                const std::string& body) {
        nlohmann::json line = {
            {"method", method}, {"path", path}, {"status", status}, {"contentType", contentType}, {"body", body}};
        MutexLock l(&mu_);
        lines_.push_back(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Validates every answer recorded since the last check against the
    // document served at base + "/openapi.json" (read once).
    void Check(const std::string& base) {
        std::vector<std::string> lines;
        {
            MutexLock l(&mu_);
            lines.swap(lines_);
        }
        if (lines.empty()) return;
        const char* lint = std::getenv("ORVO_OPENAPI_LINT");
        std::string node = findNode();
        if (!lint || node.empty()) {
            if (::orvo::testing::MissingFails())
                ADD_FAILURE() << "answers not validated: ORVO_OPENAPI_LINT or node missing";
            return;
        }
        const std::string doc = dir_ + "/openapi.json";
        if (!haveDoc_) {
            httpclient::Client hc({.Timeout = 60 * kSecond});
            auto r = hc.Get(Context::Background(), base + "/openapi.json");
            if (!r || r->Status != 200) {
                ADD_FAILURE() << "GET /openapi.json: " << (r ? std::to_string(r->Status) : r.error().message());
                return;
            }
            std::ofstream(doc) << r->Body;
            haveDoc_ = true;
        }
        const std::string file = dir_ + "/answers.jsonl";
        {
            std::ofstream f(file, std::ios::trunc);
            for (const auto& l : lines) f << l << "\n";
        }
        SubprocessOptions o;
        o.Path = node;
        o.Args = {std::string(lint) + "/validate_answers.mjs", doc, file};
        for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
        o.Stdout = Redirect::Pipe();
        o.Stderr = Redirect::ToStdout();
        o.Name = "validate-answers";
        auto child = Subprocess::Start(o);
        if (!child) {
            ADD_FAILURE() << "validate answers: " << child.error().message();
            return;
        }
        std::string out;
        ReadOutputs({{(*child)->Stdout(), [&](std::string_view b) { out += b; }}}, -1);
        int st = (*child)->Reap();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "answers that break the served OpenAPI document (" << WaitStatusText(st) << "):\n"
            << out;
    }

private:
    static std::string findNode() {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin");
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && ::access((d + "/node").c_str(), X_OK) == 0) return d + "/node";
        return "";
    }

    std::string dir_;
    bool haveDoc_ = false;  // only Check's thread
    Mutex mu_;
    std::vector<std::string> lines_ GUARDED_BY(mu_);  // JSON lines
};

}  // namespace orvo::cmd
