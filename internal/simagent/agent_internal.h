// The agent's inside, shared by its files: the per-agent state the serving
// threads read, and the scratch each serving thread reuses.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "simagent/agent.h"
#include "snmpcodec/message.h"

namespace orvo::simagent {

class Reactor;
struct ReactorWorker;

// One request's working storage; reused for every datagram a thread handles.
struct Scratch {
    snmpcodec::Message req;
    snmpcodec::Message resp;
    std::string out;
    std::vector<size_t> cur;     // GETBULK: where each repeater stands
    std::vector<uint8_t> ended;  // and whether it ran past the end
};

struct Agent::Core {
    Config cfg;
    std::shared_ptr<clock::Clock> clk;
    Time start;
    int fd = -1;
    AddrPort addr;
    std::string community;
    std::string engineID;
    std::unique_ptr<snmpcodec::UserTable> users;  // null: no SNMPv3
    int maxSize = 65000;
    Context ctx = Context::Background();
    CancelFunc cancel;

    std::atomic<uint64_t> reqN{0}, salt{0};
    std::atomic<uint64_t> get{0}, next{0}, bulk{0}, set{0}, disc{0}, dropped{0}, invalid{0}, tooBig{0}, notInTime{0};

    // The reactor's id of this agent and the serving thread it is given to.
    uint64_t id = 0;
    ReactorWorker* worker = nullptr;

    std::once_flag closeOnce;
    Error closeErr;
    std::shared_ptr<Reactor> reactor;

    // Handles one datagram from `from` and sends the answer, if any.
    void handle(std::span<const uint8_t> data, const sockaddr* from, socklen_t fromLen, Scratch& s);
    // Reads every datagram waiting on the socket (at most a batch).
    void drain(Scratch& s, std::string& buf);
    // The answer to a decoded, authorised request into s.out; false for none.
    bool respond(Scratch& s);
    Error close();

    // SNMPv3 (v3.cpp).
    std::string defaultEngineID() const;
    Error initUsers();
    // The Report that replaces the answer, encoded into s.out; false when the
    // request is answered normally.
    bool v3Report(Scratch& s, Duration elapsed, bool& none);
    bool discoveryReport(Scratch& s, Duration elapsed);
    void usmFor(const snmpcodec::Message& req, snmpcodec::Message& m, Duration elapsed);
};

}  // namespace orvo::simagent
