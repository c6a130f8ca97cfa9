// The API's handler behind orvo's HTTP server on a loopback port, routed as
// serve routes it, for the benchmarks that load it over real connections.
#pragma once

#include <memory>
#include <string_view>

#include "api/api.h"
#include "httpserver/server.h"

namespace orvo::bench {

// A started server for h on a free loopback port; null when it cannot listen.
inline std::unique_ptr<httpserver::Server> ServeAPI(std::shared_ptr<api::Handler> h) {
    httpserver::Options o;
    o.Route = [h](std::string_view m, std::string_view p) { return h->Route(m, p); };
    auto srv = std::make_unique<httpserver::Server>([h](httpserver::Request& q,
                                                        httpserver::Response& w) { h->Serve(q, w); },
                                                    o);
    if (srv->Listen("127.0.0.1:0")) return nullptr;
    srv->Start();
    return srv;
}

}  // namespace orvo::bench
