// What the sections of the store faults benchmark share: the real store
// executable, supervisors on folders of their own, and quiet logs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "vmsup/binary.h"
#include "vmsup/supervisor.h"

namespace orvo::bench::storefaults {

// Whether a store executable is there (the embedded one, ORVO_VM_BINARY, or
// Debian's when it is the pinned one); skips the benchmark when not.
inline bool NeedStore(benchmark::State& state) {
    if (!vmsup::EmbeddedArchive().empty() || std::getenv("ORVO_VM_BINARY")) return true;
    const char* debian = "/usr/bin/victoria-metrics";
    if (vmsup::fileSHA256(debian).value_or("") == vmsup::kPinnedSHA256) {
        ::setenv("ORVO_VM_BINARY", debian, 0);
        return true;
    }
    state.SkipWithError("no store executable in this build");
    return false;
}

inline Logger Quiet() { return Logger(std::make_shared<CaptureHandler>(Level::Error)); }

// A folder removed with everything in it.
class Folder {
public:
    Folder() {
        auto d = MakeTempDir("orvo-store-faults-");
        if (d) path_ = *d;
    }
    ~Folder() {
        if (!path_.empty()) (void)RemoveAll(path_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A started supervisor of two managed stores under dir, as serve runs it;
// null when it does not start.
inline std::shared_ptr<vmsup::Supervisor> StartStores(const std::string& dir, const Context& ctx) {
    vmsup::Options o;
    o.DataDir = dir;
    o.Logger = Quiet();
    auto sup = vmsup::New(o);
    if (!sup) return nullptr;
    if (Error e = (*sup)->Start(ctx)) {
        std::fprintf(stderr, "stores did not start: %s\n", e.message().c_str());
        return nullptr;
    }
    return *sup;
}

}  // namespace orvo::bench::storefaults
