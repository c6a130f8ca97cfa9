#include "api/internal.h"
#include "buildinfo/buildinfo.h"

namespace orvo::api {

namespace {

struct Retention {
    static constexpr const char* kSchemaName = "Retention";
    std::string Hot, FiveMinute, Long;
    static void Describe(httpapi::Fields<Retention>& f) {
        f.Field("hot", &Retention::Hot).Example("720h0m0s");
        f.Field("fiveminute", &Retention::FiveMinute);
        f.Field("long", &Retention::Long);
    }
};

struct Meta {
    static constexpr const char* kSchemaName = "Meta";
    std::string Version;
    std::string Build;
    api::Retention Retention;
    Time Now;
    static void Describe(httpapi::Fields<Meta>& f) {
        f.Field("version", &Meta::Version).Doc("Release version stamped at build time; dev for an unstamped build.");
        f.Field("build", &Meta::Build).Doc("Commit the binary was built from.");
        f.Field("retention", &Meta::Retention);
        f.Field("now", &Meta::Now).Doc("Server time, UTC.");
    }
};

}  // namespace

void registerMeta(httpapi::API& api, server& s) {
    httpapi::Register<httpapi::NoInput, Meta>(
        api,
        {.Method = "GET",
         .Path = "/api/v1/meta",
         .OperationID = "get-meta",
         .Summary = "Version, build, retention and server time",
         .Tags = {"meta"},
         .Inline = true},
        [&s](httpapi::OpContext&, httpapi::NoInput&) -> Result<Meta> {
            auto [version, build] = buildinfo::Info();
            Meta m;
            m.Version = version;
            m.Build = build;
            m.Retention.Hot = FormatDuration(s.deps.HotRetention);
            m.Retention.FiveMinute = FormatDuration(s.deps.FiveMinuteRetention);
            m.Retention.Long = FormatDuration(s.deps.LongRetention);
            m.Now = s.deps.Clock->Now().UTC();
            return m;
        });
}

}  // namespace orvo::api
