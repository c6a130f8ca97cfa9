// The manager's side of SNMP: a Conversation builds requests and reads
// answers without I/O (time-outs, retries, SNMPv3 engine discovery and
// USM); Client drives one over a connected UDP socket, blocking.
//
//   Client c;
//   c.Options().Address = "192.0.2.1";
//   c.Options().Community = "public";
//   if (auto err = c.Connect()) return err;
//   c.SetContext(ctx);
//   auto pdu = c.Get({"1.3.6.1.2.1.1.3.0"});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
    std::string Transport = "udp";               // "udp", "udp4" or "udp6"
    Duration Timeout = std::chrono::seconds(2);  // one attempt's wait
    int Retries = 2;                             // further attempts after the first
    int MaxOids = 60;                            // most OIDs per request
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
    // Gives the request and message ids; absent: a counter of the
    // conversation's own from a random start. A shared socket gives ids
    // that no other request in flight on it holds.
    std::function<int32_t()> NextID;
    // Time-outs run on this clock; empty means the wall clock.
    std::shared_ptr<clock::Clock> Clock;
};

// An agent's SNMPv3 engine as the client knows it.
struct EngineParams {
    std::string EngineID;
    uint32_t Boots = 0;
    uint32_t Time = 0;  // seconds, as of now
};

// What one request's exchange says to its driver next.
enum class Step : uint8_t {
    Send,  // send the packet just built, then wait Wait() for its answer
    Wait,  // the datagram was not the answer: wait on, to the same deadline
    Done,  // the request ended; its outcome is read from the exchange
};

// A request's exchange with an agent, driven by someone who moves its
// packets and keeps its time: a blocking Client, or an event loop. Every
// call builds the next packet into out.
class Exchange {
public:
    virtual ~Exchange() = default;
    // A datagram from the agent's address arrived.
    virtual Step Received(std::span<const uint8_t> datagram, std::string& out) = 0;
    // The wait for the last packet sent ran out.
    virtual Step Expired(std::string& out) = 0;
    // The packet built was written (counted by whoever counts).
    virtual void Sent() {}
    // How long to wait for the answer to the packet built.
    virtual Duration Wait() const = 0;
};

// The manager's side of the requests to one agent, without I/O: it builds
// each packet, says how long to wait for the answer and reads what
// arrives, keeping the request ids, the attempts and the SNMPv3 engine
// (discovery, boots and time, resynchronisation after a Report). One
// request at a time; not safe for concurrent use.
class Conversation : public Exchange {
public:
    explicit Conversation(ClientOptions o = {});
    ~Conversation() override;
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;
    ClientOptions& Options() { return o_; }
    const ClientOptions& Options() const { return o_; }

    // Starts a request whose varbind list holds `varbinds` (the encoded
    // varbinds, see AppendRequestVarbind), which must stay put until the
    // request is done. Send, or Done with an error (a bad request, a
    // failed key derivation).
    Step Begin(PduType t, std::string_view varbinds, int nonRepeaters, int maxRepetitions, std::string& out);
    Step Received(std::span<const uint8_t> datagram, std::string& out) override;
    Step Expired(std::string& out) override;
    void Sent() override;
    Duration Wait() const override;
    // Forgets the request in progress; answers to it are then ignored.
    void Abandon() { active_ = false; }

    // What the answer to the packet just built carries: its message id
    // (SNMPv3) or request id, by which a shared socket finds the exchange.
    int32_t Key() const { return key_; }
    // The packet just built is the engine-discovery probe.
    bool Probe() const { return probing_; }

    // After Done: the error (retries exhausted: ErrTimeout; a Report: the
    // sentinel of its counter; ...) or none, and then the Response PDU:
    // its header in Answer (no Varbinds there) and its varbinds in place,
    // valid until this conversation (or another decoding on this thread)
    // reads again.
    const Error& Err() const { return err_; }
    const Pdu& Answer() const { return resp_.PDU; }
    std::span<const VarbindView> Varbinds() const { return views_; }

    EngineParams Engine() const;
    void SeedEngine(const EngineParams& e);
    const std::string& EngineID() const { return engineID_; }
    const std::string& ContextEngineID() const { return contextEngineID_; }
    void SetContextEngineID(std::string id) { contextEngineID_ = std::move(id); }
    void ForgetEngine();

private:
    struct UserKeys;
    std::shared_ptr<clock::Clock> clk() const;
    int32_t nextID();
    Step fail(Error e);
    Step startRequest(std::string& out);
    Step startExchange(bool probe, std::string& out);
    Step attempt(std::string& out);
    Step engineFound(const Message& r, std::string& out);
    Error localize();

    ClientOptions o_;
    std::unique_ptr<UserKeys> keys_;
    int32_t nextID_ = 0;
    uint64_t salt_ = 0;

    // SNMPv3 engine; time is kept as the value at a clock reading.
    std::string engineID_;
    uint32_t boots_ = 0;
    uint32_t time_ = 0;
    Time timeAt_;
    std::string contextEngineID_;
    UsmParams usm_;  // the user's keys, localised to engineID_

    // The request in progress.
    Message req_, probe_;
    bool active_ = false;
    bool probing_ = false;
    bool resynced_ = false;
    int attempts_ = 0;
    int32_t key_ = 0;
    Error err_;
    Message resp_;
    std::vector<VarbindView> views_;
};

// A blocking SNMP client over one connected UDP socket: a Conversation
// whose packets it sends and whose answers it waits for itself.
class Client {
public:
    Client();
    explicit Client(ClientOptions o);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Settings; change the address and transport only before Connect.
    ClientOptions& Options() { return conv_.Options(); }
    const ClientOptions& Options() const { return conv_.Options(); }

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

    // Drives an exchange whose first step is given until it is Done: sends
    // its packets on this client's socket and waits for the answers on its
    // clock and context. The context's error when it ends first (the
    // exchange is left as it was); a socket error as it came.
    Error Drive(Exchange& x, Step first);
    // The conversation under this client, for exchanges layered on it.
    Conversation& Conv() { return conv_; }
    // Scratch for the packets of exchanges driven here.
    std::string& Packet() { return sendBuf_; }

    // The authoritative engine: read after a request, seeded before one.
    // Seeding keeps the time moving on the client's clock from now.
    EngineParams Engine() const { return conv_.Engine(); }
    void SeedEngine(const EngineParams& e) { conv_.SeedEngine(e); }
    // The engine id alone; empty until discovered or seeded.
    const std::string& EngineID() const { return conv_.EngineID(); }
    // Context engine id of the requests; empty means the engine id.
    const std::string& ContextEngineID() const { return conv_.ContextEngineID(); }
    void SetContextEngineID(std::string id) { conv_.SetContextEngineID(std::move(id)); }
    // Clears the engine id, boots, time, the keys localised for it and the
    // context engine id, so the next request discovers the engine afresh.
    void ForgetEngine() { conv_.ForgetEngine(); }

private:
    Result<Pdu> request(PduType t, const std::vector<std::string>& oids, int nonRepeaters, int maxRepetitions);
    Error wait(const Context& attempt);

    Conversation conv_;
    Context ctx_ = Context::Background();
    int fd_ = -1;
    ContextFD wake_;  // readable once the current attempt's context ends
    std::string sendBuf_;
    std::string varbinds_;
    std::vector<uint8_t> recvBuf_;
};

}  // namespace orvo::snmpcodec
