/*
 * Builds ULIDs from a caller's time and one process-wide random state, and checks texts for the
 * same form. New cuts the time to milliseconds and, under the generator's mutex, either draws 80
 * fresh bits or, when the millisecond equals the last one, adds a random step to the previous
 * value. It then encodes its own copy after the lock is released. Valid shares no state with it.
 */
#include "ulid/ulid.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/mutex.h"

namespace orvo::ulid {

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr uint64_t kMaxTime = (uint64_t{1} << 48) - 1;

[[noreturn]] void brokenInvariant(const char* what) {
    std::fprintf(stderr, "ulid: %s\n", what);
    std::abort();
}

// The process-wide generator: the last time and entropy, and a buffer of
// secure random bytes refilled 4096 at a time.
struct Generator {
    Mutex mu;
    // Tells a fresh generator apart from one that last served millisecond 0, which lastMs alone
    // cannot.
    bool any GUARDED_BY(mu) = false;
    uint64_t lastMs GUARDED_BY(mu) = 0;
    uint16_t hi GUARDED_BY(mu) = 0;  // entropy bits 79..64
    uint64_t lo GUARDED_BY(mu) = 0;  // entropy bits 63..0
    unsigned char buf[4096] GUARDED_BY(mu);
    size_t used GUARDED_BY(mu) = sizeof buf;

    void readLocked(unsigned char* out, size_t n) REQUIRES(mu) {
        for (size_t i = 0; i < n; i++) {
            if (used == sizeof buf) {
                if (RAND_bytes(buf, sizeof buf) != 1) brokenInvariant("the secure random source failed");
                used = 0;
            }
            out[i] = buf[used++];
        }
    }
};

Generator& gen() {
    static Generator* g = new Generator;  // lives until exit
    return *g;
}

}  // namespace

std::string New(Time t) {
    int64_t ms = t.UnixMilli();
    if (ms < 0 || static_cast<uint64_t>(ms) > kMaxTime) brokenInvariant("time outside the 48-bit millisecond range");
    uint64_t ts = static_cast<uint64_t>(ms);

    Generator& g = gen();
    uint16_t hi;
    uint64_t lo;
    {
        MutexLock l(&g.mu);
        if (g.any && ts == g.lastMs) {
            unsigned char r[4];
            uint32_t inc;
            // A step of zero would repeat the previous ULID, so it is drawn again.
            do {
                g.readLocked(r, sizeof r);
                inc = uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
            } while (inc == 0);
            uint64_t newLo = g.lo + inc;
            // Unsigned addition wrapped if the sum is below the old value: lo = 2^64 - 1 with inc
            // = 2 gives 1, and the carry goes into hi.
            uint32_t carry = newLo < g.lo ? 1 : 0;
            if (carry && g.hi == UINT16_MAX) brokenInvariant("entropy of one millisecond overflowed");
            g.lo = newLo;
            g.hi = static_cast<uint16_t>(g.hi + carry);
        } else {
            unsigned char r[10];
            g.readLocked(r, sizeof r);
            g.hi = static_cast<uint16_t>(r[0] << 8 | r[1]);
            g.lo = 0;
            for (int i = 2; i < 10; i++) g.lo = g.lo << 8 | r[i];
            g.lastMs = ts;
            g.any = true;
        }
        hi = g.hi;
        lo = g.lo;
    }

    // 128 bits: 48 of time, 80 of entropy; 26 characters of 5 bits, the
    // first holding only the top 3.
    std::string out(26, '0');
    // Time: 10 characters, 50 bits with the top two zero.
    for (int i = 9; i >= 0; i--) {
        // A ts of 33 ends in "11": 33 & 31 is 1, then 33 >> 5 is 1.
        out[i] = kAlphabet[ts & 31];
        ts >>= 5;
    }
    // Entropy: 16 characters over hi:lo.
    for (int i = 25; i >= 10; i--) {
        out[i] = kAlphabet[lo & 31];
        // The low five bits of hi become bits 63..59 of lo, so this must run before hi itself is
        // shifted.
        lo = lo >> 5 | static_cast<uint64_t>(hi & 31) << 59;
        hi >>= 5;
    }
    return out;
}

bool Valid(std::string_view s) {
    if (s.size() != 26) return false;
    // 26 characters carry 130 bits, so the first may use just three of its five, 0 to 7.
    if (s[0] < '0' || s[0] > '7') return false;
    for (char c : s) {
        char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        bool ok = (l >= '0' && l <= '9') || (l >= 'a' && l <= 'z' && l != 'i' && l != 'l' && l != 'o' && l != 'u');
        if (!ok) return false;
    }
    return true;
}

}  // namespace orvo::ulid
