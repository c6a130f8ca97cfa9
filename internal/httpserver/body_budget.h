// The bytes of request bodies that the server holds across all its
// connections; private to the server (see Options::BodyBudget).
//
// Room is held only for bytes that have arrived: a body takes room for a
// read just before it makes it, when the bytes are already waiting in its
// socket, and holds what it read until its request is done with. A body
// that declares a megabyte and sends ten bytes holds ten bytes. The first
// `share` bytes of every body are its own and take nothing from the shared
// `cap`, so that a small body never waits, whatever the others hold.
//
// A body that finds no room waits, unread, the oldest body first: a large
// body is not passed over for ever by small ones. The oldest body of all
// is never kept waiting, so that the bodies in flight cannot all wait for
// each other with the room shared out among them: what is held beyond
// the shares stays under cap plus one body.
//
// Thread-safe; each Room is used by one connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace orvo::httpserver {

class BodyBudget {
public:
    BodyBudget(size_t cap, size_t share) : cap_(cap), share_(share) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    class Room;
    // The account of one body, from the end of its header until its
    // request is done with; rooms opened earlier are older.
    std::unique_ptr<Room> Open() EXCLUDES(mu_);

    // The bytes held beyond every body's own share.
    size_t Used() const EXCLUDES(mu_);

private:
    size_t charge(size_t held) const { return held > share_ ? held - share_ : 0; }
    bool mayTake(const Room* r, size_t total) const REQUIRES(mu_);
    void take(Room* r, size_t total) REQUIRES(mu_);
    // Grants the waiting rooms that may go now, oldest first; what is to
    // run once the lock is let go goes into wake.
    void grantLocked(std::vector<std::function<void()>>& wake) REQUIRES(mu_);
    bool reserve(Room* r, size_t total, std::function<void()> onGrant) EXCLUDES(mu_);
    bool withdraw(Room* r) EXCLUDES(mu_);
    void hold(Room* r, size_t total) EXCLUDES(mu_);
    void close(Room* r) EXCLUDES(mu_);
    // Runs what grantLocked gathered, and hands freed memory back.
    void after(std::vector<std::function<void()>>& wake, bool trim);

    // Bodies at least this large are handed back to the system once freed.
    static constexpr size_t kTrimAfter = size_t(256) << 10;

    const size_t cap_;
    const size_t share_;
    mutable Mutex mu_;
    size_t used_ GUARDED_BY(mu_) = 0;
    uint64_t next_ GUARDED_BY(mu_) = 0;
    bool untrimmed_ GUARDED_BY(mu_) = false;  // a large body freed since the last trim
    // Every open room, oldest first, and those waiting for room by age.
    std::list<Room*> rooms_ GUARDED_BY(mu_);
    std::map<uint64_t, Room*> waiting_ GUARDED_BY(mu_);
};

class BodyBudget::Room {
public:
    // Gives back what the room holds, and leaves the queue.
    ~Room() { b_.close(this); }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Asks to hold total bytes, what the body holds and what the next read
    // brings. True when it may at once; otherwise the room waits and
    // onGrant runs, on whichever thread gave room back, once it may. The
    // room keeps onGrant, and what it holds, until it runs or the room
    // stops waiting.
    bool Reserve(size_t total, std::function<void()> onGrant) { return b_.reserve(this, total, std::move(onGrant)); }
    // Leaves the queue: true when no room had been given (onGrant then
    // never runs); false when it had (onGrant has run or is running).
    bool Withdraw() { return b_.withdraw(this); }
    // What the body holds after a read, whether more or less than it asked
    // for; less gives room back.
    void Hold(size_t total) { b_.hold(this, total); }

private:
    friend class BodyBudget;
    Room(BodyBudget& b, uint64_t seq) : b_(b), seq_(seq) {}
    BodyBudget& b_;
    const uint64_t seq_;
    // Guarded by the budget's mu_, which the analysis cannot name from here.
    size_t held_ = 0;
    size_t want_ = 0;  // while waiting
    bool waiting_ = false;
    std::function<void()> onGrant_;
    std::list<Room*>::iterator it_;
};

}  // namespace orvo::httpserver
