// A session on an event loop: GET requests to one agent over a
// non-blocking UDP socket whose answers and time-outs the loop delivers, so
// that thousands of sessions cost no thread. The same requests, counters,
// errors and SNMPv3 engine cache as Session.
//
//   auto s = snmp::DialOn(loop, "poll", target);   // on loop's thread
//   (*s)->Get(oids, [](const Error& err, std::span<const snmp::Varbind> vbs) { ... });
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "evloop/loop.h"
#include "snmp/snmp.h"
#include "snmpcodec/client.h"

namespace orvo::snmp {

// Thread rules: made, used and destroyed on its loop's thread.
class LoopSession : evloop::Watcher {
public:
    // One varbind per OID in the order asked, or the error (as Session's
    // Get gives them); the varbinds are the session's until it returns.
    using Answer = std::function<void(const Error& err, std::span<const Varbind> vbs)>;

    // Abandons a request in flight and closes the socket.
    ~LoopSession() override;
    LoopSession(const LoopSession&) = delete;
    LoopSession& operator=(const LoopSession&) = delete;

    // Starts one GET request of at most the target's varbind limit of OIDs
    // (dotted, a leading dot allowed). done runs once, on the loop, never
    // within Get. One request at a time.
    void Get(std::span<const std::string> oids, Answer done);
    // Abandons a request in flight (its done never runs) and closes.
    Error Close();
    // The same, but a request in flight counts as timed out, among the
    // path's time-outs: its caller gave up waiting for it.
    Error Expire();

private:
    friend Result<std::unique_ptr<LoopSession>> DialOn(evloop::Loop& loop, std::string_view path, const Target& target);
    LoopSession(evloop::Loop& loop);
    void Ready(uint32_t events) override;
    void round();
    void step(snmpcodec::Step s);
    void finish();
    void deliver(const Error& err, std::span<const Varbind> vbs = {});
    void fail(Error err);

    evloop::Loop& loop_;
    int fd_ = -1;
    snmpcodec::Conversation conv_;
    evloop::Timer wait_;
    std::string path_;
    bool v1_ = false, v3_ = false, seeded_ = false;
    size_t max_ = 0;
    std::string key_;
    std::shared_ptr<clock::Clock> clk_;
    selfmon::Counter gets_, timeouts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // The request in flight; its buffers are reused by the next.
    bool active_ = false, retried_ = false;
    Answer done_;
    std::vector<size_t> todo_;      // places of the request's OIDs still to be read
    std::vector<std::string> ask_;  // SNMPv1: the OIDs asked
    std::vector<Varbind> res_;      // SNMPv1: the answers so far
    std::string vbs_, out_;
    std::vector<uint8_t> in_;
};

// Opens a session on path to target's agent on loop; its thread only.
// Errors as Dial's, and the socket's when none can be had.
Result<std::unique_ptr<LoopSession>> DialOn(evloop::Loop& loop, std::string_view path, const Target& target);

}  // namespace orvo::snmp
