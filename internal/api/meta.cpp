/*
 * Answers the metadata request with the build's identity, the configured retention periods, the
 * server's time and the state of the metric stores. The response types describe their own JSON
 * schema, and registerMeta binds them to the route with a handler that fills a fresh Meta for each
 * request. Everything comes from build information and the server's dependencies; the handler
 * itself returns no error. Store states are translated on the way out, because the source's notion
 * of healthy is narrower than the one clients are shown.
 */
#include "api/internal.h"
#include "buildinfo/buildinfo.h"
#include "vmsup/supervisor.h"

namespace orvo::api {

namespace {

struct Retention {
    static constexpr const char* kSchemaName = "Retention";
    std::string Hot, FiveMinute, Long;
    static void Describe(httpapi::Fields<Retention>& f) {
        // Durations travel as text in hours, minutes and seconds; the example stands for 30 days.
        f.Field("hot", &Retention::Hot).Example("720h0m0s");
        f.Field("fiveminute", &Retention::FiveMinute);
        f.Field("long", &Retention::Long);
    }
};

// The handler fills this with designated initialisers, which C++ accepts only in declaration
// order. Moving a field here means moving its initialiser there too.
struct MetricStore {
    static constexpr const char* kSchemaName = "MetricStore";
    std::string Name;
    bool External = false;
    // The conjunction of QueriesOK and ImportsOK. The two are also reported separately, so that a
    // client can tell a store that still serves graphs from one that does neither.
    bool Healthy = false;
    bool QueriesOK = false;
    bool ImportsOK = false;
    std::string ImportError;
    bool Failed = false;
    std::string Reason;
    // Unset unless the store has failed and a retry time is known.
    std::optional<Time> RetryAt;
    static void Describe(httpapi::Fields<MetricStore>& f) {
        f.Field("name", &MetricStore::Name).Enum({"hot", "long"});
        f.Field("external", &MetricStore::External).Doc("Run by the operator at a URL, not by orvo.");
        f.Field("healthy", &MetricStore::Healthy).Doc("Answers queries and takes imports.");
        f.Field("queries_ok", &MetricStore::QueriesOK).Doc("Answered its last health check: it serves queries.");
        f.Field("imports_ok", &MetricStore::ImportsOK)
            .Doc("Takes imports: they are not being refused, and orvo's own store runs.");
        f.Field("import_error", &MetricStore::ImportError)
            .OmitEmpty()
            .Doc("Why its imports are refused, while they are.");
        f.Field("failed", &MetricStore::Failed)
            .Doc(
                "Given up on after restarting too often; tried again at retry_at, or sooner once the space it "
                "lacked is freed.");
        f.Field("reason", &MetricStore::Reason).OmitEmpty().Doc("Why its process last stopped.");
        f.Field("retry_at", &MetricStore::RetryAt).OmitEmpty().Doc("When a failed store is tried again.");
    }
};

struct Meta {
    static constexpr const char* kSchemaName = "Meta";
    std::string Version;
    std::string Build;
    // The namespace is spelled out because the member has the same name as its type; unqualified,
    // the name would change meaning inside the class.
    api::Retention Retention;
    Time Now;
    std::vector<MetricStore> Stores;
    static void Describe(httpapi::Fields<Meta>& f) {
        f.Field("version", &Meta::Version).Doc("Release version stamped at build time; dev for an unstamped build.");
        f.Field("build", &Meta::Build).Doc("Commit the binary was built from.");
        f.Field("retention", &Meta::Retention);
        f.Field("now", &Meta::Now).Doc("Server time, UTC.");
        f.Field("stores", &Meta::Stores).OmitEmpty().Doc("The metric stores, hot first.");
    }
};

}  // namespace

// The handler holds s by reference, so the server has to outlive the API it is registered with.
void registerMeta(httpapi::API& api, server& s) {
    httpapi::Register<httpapi::NoInput, Meta>(api,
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
                                                  // These are the configured periods, formatted as
                                                  // they stand. The stores are not asked what they
                                                  // actually hold.
                                                  m.Retention.Hot = FormatDuration(s.deps.HotRetention);
                                                  m.Retention.FiveMinute = FormatDuration(s.deps.FiveMinuteRetention);
                                                  m.Retention.Long = FormatDuration(s.deps.LongRetention);
                                                  // Read through the injected clock, so a test with a
                                                  // clock of its own controls the answer, and
                                                  // converted to UTC as the schema promises.
                                                  m.Now = s.deps.Clock->Now().UTC();
                                                  // The status source is optional. Without one the
                                                  // list stays empty and the stores field is left out.
                                                  if (s.deps.StoreStatus)
                                                      for (const auto& st : s.deps.StoreStatus()) {
                                                          // The source's Healthy speaks for queries alone. A
                                                          // store that answers queries but refuses imports
                                                          // (Healthy true, TakesImports false) is shown as
                                                          // healthy false, queries_ok true, imports_ok false.
                                                          MetricStore ms{.Name = st.Name,
                                                                         .External = st.External,
                                                                         .Healthy = st.Healthy && st.TakesImports,
                                                                         .QueriesOK = st.Healthy,
                                                                         .ImportsOK = st.TakesImports,
                                                                         .ImportError = st.ImportError,
                                                                         .Failed = st.Failed,
                                                                         .Reason = st.LastExit};
                                                          // A default Time means no retry is scheduled.
                                                          // Checking for it keeps a meaningless zero date out
                                                          // of the answer, and a store that has not failed
                                                          // shows no retry time even if the source holds one.
                                                          if (st.Failed && st.RetryAt != Time())
                                                              ms.RetryAt = st.RetryAt.UTC();
                                                          m.Stores.push_back(std::move(ms));
                                                      }
                                                  return m;
                                              });
}

}  // namespace orvo::api
