// The real store executable for the command tests: one supervised hot store
// per test program, started on first use.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/tempdir_test.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/supervisor.h"

namespace orvo::cmd::storetest {

struct rig {
    orvo::testing::TempDir dir;
    std::shared_ptr<vmsup::Supervisor> sup;
    std::string url;
};
inline rig*& theRig() {
    static rig* r = nullptr;
    return r;
}

// Stops the store when the program's tests are over.
class stopAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (rig* r = theRig(); r && r->sup) r->sup->Stop(Context::Background());
        delete theRig();
        theRig() = nullptr;
    }
};
inline ::testing::Environment* const kStopAtEnd = ::testing::AddGlobalTestEnvironment(new stopAtEnd);

// The hot store's base URL, or empty when there is no store executable
// (the caller skips; under CI=true it fails).
inline std::string HotURL() {
    if (!theRig()) theRig() = [] {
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
        x->url = x->sup->HotURL();
        return x;
    }();
    return theRig()->url;
}

// Makes what was imported visible to exports at once.
inline void Flush(const std::string& url) {
    static httpclient::Client hc;
    (void)hc.Get(Context::Background(), url + "/internal/force_flush");
}

}  // namespace orvo::cmd::storetest

#define NEED_HOT_STORE(url)                                                         \
    const std::string url = ::orvo::cmd::storetest::HotURL();                      \
    if (url.empty()) {                                                              \
        if (const char* ci = ::getenv("CI"); ci && std::string_view(ci) == "true") \
            FAIL() << "no store executable to test with";                           \
        GTEST_SKIP() << "no store executable to test with";                         \
    }
