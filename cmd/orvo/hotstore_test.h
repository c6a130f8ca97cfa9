// The real store executable for the command tests: one supervised hot store
// per test program, started on first use.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/require_test.h"
#include "base/tempdir_test.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/supervisor.h"

namespace orvo::cmd::storetest {

// A hot store the tests write into and read from.
struct Hot {
    std::string url;
    std::string auth;  // the Authorization header of every request; empty: none
    std::string key;   // the key of its force flush

    // A GET of path (and query) under url.
    Result<httpclient::Response> Get(const std::string& path, httpclient::Values query = {}) const {
        static httpclient::Client hc({.Timeout = 60s});
        httpclient::Request r;
        r.URL = url + path;
        r.Query = std::move(query);
        if (!auth.empty()) r.Headers.push_back({"Authorization", auth});
        return hc.Do(Context::Background(), r);
    }
    Result<httpclient::Response> Post(const std::string& path, std::string_view contentType,
                                      std::string_view body) const {
        static httpclient::Client hc({.Timeout = 60s});
        httpclient::Request r;
        r.Method = "POST";
        r.URL = url + path;
        r.Headers.push_back({"Content-Type", std::string(contentType)});
        if (!auth.empty()) r.Headers.push_back({"Authorization", auth});
        r.Body = body;
        return hc.Do(Context::Background(), r);
    }
    // Makes what was imported visible to exports at once.
    void Flush() const {
        (void)Post("/internal/force_flush", "application/x-www-form-urlencoded",
                   httpclient::EncodeForm({{"authKey", key}}));
    }
};

// The store of a running serve, through the credentials file in its data
// directory.
inline Hot ServeHot(const std::string& url, const std::string& dataDir) {
    Hot h{url, "", ""};
    if (auto creds = vmsup::ReadCredentials(vmsup::CredentialsFile(dataDir))) {
        h.auth = creds->Authorization();
        h.key = creds->Password;
    }
    return h;
}

struct rig {
    orvo::testing::TempDir dir;
    std::shared_ptr<vmsup::Supervisor> sup;
    Hot hot;
};
inline rig*& theRig() {
    static rig* r = nullptr;
    return r;
}

// Stops the store when the program's tests are over.
class stopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (rig* r = theRig(); r && r->sup) (void)r->sup->Stop(Context::Background());  // teardown
        delete theRig();
        theRig() = nullptr;
    }
};
inline ::testing::Environment* const kStopAtEnd = ::testing::AddGlobalTestEnvironment(new stopAtEnd);

// The rig's hot store; its URL is empty when there is no store executable
// (the caller skips; under CI=true it fails).
inline const Hot& TheHot() {
    if (!theRig())
        theRig() = [] {
            auto* x = new rig;
            if (vmsup::EmbeddedArchive().empty() && std::getenv("ORVO_VM_BINARY") == nullptr)
                ::setenv("ORVO_VM_BINARY", "/usr/bin/victoria-metrics", 0);
            auto sup = vmsup::New(vmsup::Options{.DataDir = x->dir / "data"});
            if (!sup) return x;
            if (Error err = (*sup)->Start(Context::Background())) {
                std::fprintf(stderr, "store: %s\n", err.message().c_str());
                return x;
            }
            x->sup = *sup;
            x->hot = ServeHot(x->sup->HotURL(), x->dir / "data");
            return x;
        }();
    return theRig()->hot;
}

// The rig's credentials file, for the devtools commands.
inline std::string CredentialsFile() { return vmsup::CredentialsFile(theRig()->dir / "data"); }

}  // namespace orvo::cmd::storetest

#define NEED_HOT_STORE(hot)                                                    \
    const ::orvo::cmd::storetest::Hot& hot = ::orvo::cmd::storetest::TheHot(); \
    if (hot.url.empty()) SKIP_MISSING("no store executable to test with")
