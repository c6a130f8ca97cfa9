// A blocking SNMP client over one connected UDP socket: Get, GetNext and
// GetBulk with time-outs, retries, SNMPv3 engine discovery and USM.
//
//   Client c;
//   c.Options().Address = "192.0.2.1";
//   c.Options().Community = "public";
//   if (auto err = c.Connect()) return err;
//   c.SetContext(ctx);
//   auto pdu = c.Get({"1.3.6.1.2.1.1.3.0"});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/ctxfd.h"
#include "base/result.h"
#include "clock/clock.h"
#include "snmpcodec/message.h"

namespace orvo::snmpcodec {

struct ClientOptions {
    std::string Address;  // IPv4 or IPv6 literal; an IPv6 zone as "%eth0"
    uint16_t Port = 161;
    std::string Transport = "udp";  // "udp", "udp4" or "udp6"
    Duration Timeout = std::chrono::seconds(2);  // one attempt's wait
    int Retries = 2;                              // further attempts after the first
    int MaxOids = 60;                             // most OIDs per request
    Version Ver = Version::V2c;
    std::string Community = "public";

    // Version 3: the level (NoAuthNoPriv, AuthNoPriv, AuthPriv), the user
    // and the context. Reportable is added by the client.
    uint8_t MsgFlags = NoAuthNoPriv;
    UsmUser User;
    std::string ContextName;

    // Called after every request packet written, retransmissions and
    // engine-discovery probes included.
    std::function<void()> OnSent;
    // Time-outs run on this clock; empty means the wall clock.
    std::shared_ptr<clock::Clock> Clock;
};

// An agent's SNMPv3 engine as the client knows it.
struct EngineParams {
    std::string EngineID;
    uint32_t Boots = 0;
    uint32_t Time = 0;  // seconds, as of now
};

class Client {
public:
    Client();
    explicit Client(ClientOptions o);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Settings; change the address and transport only before Connect.
    ClientOptions& Options() { return o_; }
    const ClientOptions& Options() const { return o_; }

    // Consulted before each attempt; its end or deadline ends a wait at once.
    void SetContext(Context ctx) { ctx_ = std::move(ctx); }
    const Context& GetContext() const { return ctx_; }

    // Opens a UDP socket connected to the agent.
    Error Connect();
    Error Close();
    bool Connected() const { return fd_ >= 0; }

    // One request each. The answer is the agent's Response PDU (error
    // status, index and varbinds in order); retries exhausted give
    // ErrTimeout; an SNMPv3 Report fails with the sentinel of its counter.
    Result<Pdu> Get(const std::vector<std::string>& oids);
    Result<Pdu> GetNext(const std::vector<std::string>& oids);
    Result<Pdu> GetBulk(const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions);

    // The authoritative engine: read after a request, seeded before one.
    // Seeding keeps the time moving on the client's clock from now.
    EngineParams Engine() const;
    void SeedEngine(const EngineParams& e);
    // The engine id alone; empty until discovered or seeded.
    const std::string& EngineID() const { return engineID_; }
    // Context engine id of the requests; empty means the engine id.
    const std::string& ContextEngineID() const { return contextEngineID_; }
    void SetContextEngineID(std::string id) { contextEngineID_ = std::move(id); }
    // Clears the engine id, boots, time, the keys localised for it and the
    // context engine id, so the next request discovers the engine afresh.
    void ForgetEngine();

private:
    Result<Pdu> request(PduType t, const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions);
    Error discover();
    Result<Message> exchange(Message& req, bool probe);
    Error wait(const Context& attempt);
    Error localize();
    std::shared_ptr<clock::Clock> clk();

    ClientOptions o_;
    Context ctx_ = Context::Background();
    int fd_ = -1;
    ContextFD wake_;  // readable once the current attempt's context ends
    int32_t nextID_ = 0;
    uint64_t salt_ = 0;

    // SNMPv3 engine state; time is kept as the value at a clock reading.
    std::string engineID_;
    uint32_t boots_ = 0;
    uint32_t time_ = 0;
    Time timeAt_;
    std::string contextEngineID_;
    UsmParams keys_;  // the user's keys, localised to engineID_ before each request

    std::string sendBuf_;
    std::vector<uint8_t> recvBuf_;
};

}  // namespace orvo::snmpcodec
