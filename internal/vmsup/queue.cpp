/*
 * Buffers samples as Prometheus text and posts them to one named store in batches, oldest first.
 * Write encodes samples into chunks and queues them, and Run calls Flush on each tick to send
 * until the queue is empty or a send fails. A chunk leaves the queue only after the store has
 * answered, so a failed send is tried again until the chunk expires or is pushed out by newer
 * ones. Sent chunks can be kept for a while so that Replay can queue them again. mu_ guards both
 * lists and their sample counts and is never held during a post; flushMu_ is taken before it and
 * lets one flush run at a time.
 */
#include "vmsup/queue.h"

#include "base/oserror.h"
#include "base/quote.h"

namespace orvo::vmsup {

// Flush returns this when the target is not writable or has no address. Nothing was sent then, and
// the batch stays queued.
const Error ErrStoreDown = orvo::New("vmsup: store is down");

namespace {

constexpr size_t kReplyBytes = 512;
// Only a guess for reserving memory: longer text makes the string grow, shorter text leaves some
// of it spare.
constexpr size_t kBytesPerSample = 96;
constexpr Duration kReportDropsEvery = 1min;
// Sends failed in a row that show the store as refusing imports: one alone
// is a node of a cluster that is down, whose proxy sends the next one on.
constexpr int kRefusedAfter = 2;

}  // namespace

// Options that are zero or negative take the defaults set here, so the rest of the code can divide
// by BatchSize and compare with the limits unchecked.
std::shared_ptr<Queue> NewQueue(std::string name, std::shared_ptr<Target> target, QueueOptions opts) {
    std::shared_ptr<Queue> q(new Queue());
    if (opts.MaxSamples <= 0) opts.MaxSamples = 2000000;
    if (opts.MaxAge.count() <= 0) opts.MaxAge = 60s;
    if (opts.FlushEvery.count() <= 0) opts.FlushEvery = 1s;
    if (opts.BatchSize <= 0) opts.BatchSize = 50000;
    if (opts.Retain.count() <= 0) opts.Retain = 30s;
    q->name_ = std::move(name);
    q->target_ = std::move(target);
    q->opts_ = opts;
    q->clk_ = clock::Or(opts.Clock);
    q->hc_ = std::make_unique<httpclient::Client>(httpclient::Options{.Timeout = 30s, .MaxBody = kReplyBytes});
    // Null for a target that is not a Supervisor; the queue then logs to its own or the default
    // logger and is not registered.
    auto sup = std::dynamic_pointer_cast<Supervisor>(q->target_);
    Logger log = opts.Logger;
    if (log.IsNull() && sup) log = sup->options().Logger;
    if (log.IsNull()) log = Logger::Default();
    q->log_ = log.With({{"component", "vmsup"}});
    // The filter captures the clock and not the queue: the queue owns the filter, and a shared
    // pointer back to it would keep both alive for good.
    q->sendLog_ = std::make_unique<RepeatFilter>(q->log_,
                                                 RepeatFilter::Options{.Now = [clk = q->clk_] { return clk->Now(); }});
    auto& reg = selfmon::DefaultRegistry();
    q->depth_ = reg.Gauge(selfmon::kWriteQueueDepth, {"queue", q->name_});
    q->highWater_ = reg.Gauge(selfmon::kWriteQueueHighWater, {"queue", q->name_});
    q->dropped_ = reg.Counter(selfmon::kDroppedSamplesTotal, {"path", q->name_});
    q->failedSends_ = reg.Counter(selfmon::kWriteQueueFailedSendsTotal, {"queue", q->name_});
    if (sup) q->retain_ = sup->registerQueue(q);
    return q;
}

// Never waits for the store and returns no error: samples that do not fit are counted as dropped
// instead. When the queue is full, the oldest chunks make way for the new ones.
Error Queue::Write(const Context&, std::span<const metrics::Sample> samples) {
    if (samples.empty()) return {};
    const Time now = clk_->Now();
    // Encode before taking the lock: producers pay only for their own text.
    std::vector<chunk> fresh;
    const size_t batch = static_cast<size_t>(opts_.BatchSize);
    // Rounds up: 120000 samples at a BatchSize of 50000 make three chunks, of 50000, 50000 and
    // 20000.
    fresh.reserve((samples.size() + batch - 1) / batch);
    for (size_t i = 0; i < samples.size(); i += batch) {
        size_t n = std::min(batch, samples.size() - i);
        auto body = std::make_shared<std::string>();
        body->reserve(n * kBytesPerSample);
        for (size_t j = i; j < i + n; j++) metrics::AppendPromText(*body, samples[j]);
        fresh.push_back(chunk{std::move(body), static_cast<int64_t>(n), now});
    }
    int64_t expired, full = 0;
    {
        MutexLock l(&mu_);
        expired = expireLocked(now);
        for (auto& c : fresh) {
            // A chunk larger than the whole queue could never fit. It is dropped here, before the
            // loop below would empty the queue for nothing.
            if (c.n > opts_.MaxSamples) {
                full += c.n;
                continue;
            }
            while (samples_ + c.n > opts_.MaxSamples && !items_.empty()) full += dropHeadLocked();
            samples_ += c.n;
            items_.push_back(std::move(c));
        }
        gaugesLocked();
    }
    count(expired, drop::expired);
    count(full, drop::full);
    return {};
}

// Includes the batch being posted, which is removed only after its answer, but not the sent chunks
// kept for Replay.
int64_t Queue::Depth() const {
    MutexLock l(&mu_);
    return samples_;
}

// Expires old chunks first, so that the total is right even when neither Write nor Flush has run
// lately.
int64_t Queue::DroppedNow() {
    int64_t expired;
    {
        MutexLock l(&mu_);
        expired = expireLocked(clk_->Now());
        gaugesLocked();
    }
    count(expired, drop::expired);
    return Dropped();
}

// Looks only at the head, relying on the oldest chunks being in front. A chunk aged exactly MaxAge
// stays.
int64_t Queue::expireLocked(Time now) {
    int64_t n = 0;
    while (!items_.empty() && now.Sub(items_.front().at) > opts_.MaxAge) n += dropHeadLocked();
    return n;
}

int64_t Queue::dropHeadLocked() {
    int64_t n = items_.front().n;
    items_.pop_front();
    samples_ -= n;
    return n;
}

std::vector<Queue::chunk> Queue::batchLocked() const {
    std::vector<chunk> b;
    int64_t total = 0;
    for (const auto& c : items_) {
        // The first chunk is taken whatever its size, or a flush could never get past it. With a
        // BatchSize of 50000, chunks of 30000, 15000 and 10000 give a batch of the first two, as
        // the third would make 55000.
        if (!b.empty() && total + c.n > opts_.BatchSize) break;
        b.push_back(c);
        total += c.n;
    }
    return b;
}

// Takes an answered batch off the queue. mu_ was free during the post, so the head may have
// changed; chunks are recognised by the address of their text, not by position.
void Queue::removeLocked(const std::vector<chunk>& batch) {
    const Time now = clk_->Now();
    for (const auto& c : batch) {
        // Write or the expiry may have dropped it meanwhile, or a replay
        // put older chunks before it (then it is sent again).
        if (items_.empty() || items_.front().body != c.body) continue;
        if (retain_) {
            // Copied before dropHeadLocked below destroys the head.
            sent_.push_back(items_.front());
            sent_.back().sentAt = now;
            sentSamples_ += c.n;
        }
        dropHeadLocked();
    }
    // Swapping with an empty deque gives back memory that popping alone may keep.
    if (items_.empty()) std::deque<chunk>().swap(items_);
    forgetSentLocked(now);
}

// Bounds the kept chunks by time since sending and by the same sample limit as the queue, which
// they do not count towards.
void Queue::forgetSentLocked(Time now) {
    while (!sent_.empty() && (now.Sub(sent_.front().sentAt) > opts_.Retain || sentSamples_ > opts_.MaxSamples)) {
        sentSamples_ -= sent_.front().n;
        sent_.pop_front();
    }
    if (sent_.empty()) std::deque<chunk>().swap(sent_);
}

void Queue::Replay() {
    int64_t over = 0;
    {
        MutexLock l(&mu_);
        forgetSentLocked(clk_->Now());
        samples_ += sentSamples_;
        // Replayed chunks go in front and keep their write time, so MaxAge still applies. With the
        // defaults, one written 50 s ago and sent 20 s ago is replayed, but expires some 10 s
        // later if it is still unsent.
        items_.insert(items_.begin(), sent_.begin(), sent_.end());
        std::deque<chunk>().swap(sent_);
        sentSamples_ = 0;
        while (samples_ > opts_.MaxSamples && !items_.empty()) over += dropHeadLocked();
        gaugesLocked();
    }
    count(over, drop::full);
}

// Called once a change is complete, so the high-water mark does not record a level that drops have
// already brought back under the limit.
void Queue::gaugesLocked() {
    depth_.Set(static_cast<double>(samples_));
    highWater_.SetMax(static_cast<double>(samples_));
}

void Queue::count(int64_t n, drop why) {
    if (n <= 0) return;
    dropped_.Add(static_cast<double>(n));
    droppedTotal_ += n;
    unreported_[static_cast<int>(why)] += n;
}

// Warns at most once a minute, with the drops gathered since the last report; final skips that
// wait so that the last ones are not lost from the log.
void Queue::reportDrops(bool final) {
    const Time now = clk_->Now();
    if (!final && !reportedAt_.IsZero() && now.Sub(reportedAt_) < kReportDropsEvery) return;
    int64_t n[3];
    // Reads and clears in one step, so a drop counted meanwhile falls into this report or the
    // next, never into neither.
    for (int i = 0; i < 3; i++) n[i] = unreported_[i].exchange(0);
    const int64_t all = n[0] + n[1] + n[2];
    if (all == 0) {
        // Quiet for a minute: the next drop is logged at once.
        reportedAt_ = Time();
        return;
    }
    std::string rejection;
    {
        MutexLock l(&mu_);
        rejection.swap(rejection_);
    }
    const int e = static_cast<int>(drop::expired), f = static_cast<int>(drop::full),
              r = static_cast<int>(drop::rejected);
    if (rejection.empty())
        log_.Warn("samples dropped",
                  {{"queue", name_}, {"dropped", all}, {"expired", n[e]}, {"over_limit", n[f]}, {"rejected", n[r]}});
    else
        log_.Warn("samples dropped", {{"queue", name_},
                                      {"dropped", all},
                                      {"expired", n[e]},
                                      {"over_limit", n[f]},
                                      {"rejected", n[r]},
                                      {"err", rejection}});
    reportedAt_ = now;
}

// Sends batch after batch until the queue is empty, and stops at the first error. After a rejected
// batch the remaining ones wait for the next call.
Error Queue::Flush(const Context& ctx) {
    MutexLock fl(&flushMu_);
    for (;;) {
        std::vector<chunk> batch;
        int64_t expired;
        {
            MutexLock l(&mu_);
            expired = expireLocked(clk_->Now());
            gaugesLocked();
            batch = batchLocked();
        }
        count(expired, drop::expired);
        if (batch.empty()) return {};
        if (!target_->Writable(name_)) return ErrStoreDown;
        // retry tells a failure that may pass from a refusal of this very batch. A refused batch
        // reaches noteSend as a success, because the store did answer the import.
        auto [retry, err] = post(ctx, batch);
        // Neither a store without an address nor a flush cut short by its
        // caller says anything of the store.
        if (!Is(err, ErrStoreDown) && !ctx.Err()) noteSend(retry ? err : Error());
        if (err && retry) return err;
        {
            MutexLock l(&mu_);
            removeLocked(batch);
            gaugesLocked();
            if (err) rejection_ = err.message();
        }
        if (err) {
            int64_t n = 0;
            for (const auto& c : batch) n += c.n;
            count(n, drop::rejected);
            return err;
        }
    }
}

std::pair<bool, Error> Queue::post(const Context& ctx, const std::vector<chunk>& batch) {
    std::string joined;
    // Views either the single chunk, which saves a copy, or joined; both outlive the request.
    std::string_view body;
    if (batch.size() == 1) {
        body = *batch[0].body;
    } else {
        size_t size = 0;
        for (const auto& c : batch) size += c.body->size();
        joined.reserve(size);
        for (const auto& c : batch) joined += *c.body;
        body = joined;
    }
    std::string base = target_->URL(name_);
    if (base.empty()) return {true, ErrStoreDown};
    httpclient::Request r;
    r.Method = "POST";
    r.URL = base + "/api/v1/import/prometheus";
    r.Headers.push_back({"Content-Type", "text/plain"});
    Authorize(r, *target_, name_);
    r.Body = body;
    auto resp = hc_->Do(ctx, r);
    if (!resp) return {true, Errorf("vmsup: write to {} store: {}", name_, resp.error())};
    if (resp->Status >= 200 && resp->Status <= 299) return {false, Error()};
    // A proxy may echo the credentials it refused.
    std::string msg = Redact(TrimSpace(resp->Body), target_->Authorization(name_));
    // Only a 400 is final, since the same text would be refused again. Any other failing status,
    // such as 503, leaves the batch queued.
    if (resp->Status == 400)
        return {false, Errorf("vmsup: {} store rejected batch: {}: {}", name_, resp->StatusText, msg)};
    return {true, Errorf("vmsup: write to {} store: {}: {}", name_, resp->StatusText, msg)};
}

// Tracks failures in a row. With kRefusedAfter at 2, the first is only logged, the second and
// later ones are reported to the target, and the next success withdraws that report.
void Queue::noteSend(const Error& failure) {
    const Time now = clk_->Now();
    if (!failure) {
        if (failing_ >= kRefusedAfter) {
            sendLog_->Flush();
            const auto down = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(failingSince_));
            log_.Info("imports pass again",
                      {{"queue", name_}, {"failed_sends", failing_}, {"down_for", FormatDuration(down)}});
            target_->ImportsRefused(name_, Error());
        }
        failing_ = 0;
        return;
    }
    failedSends_.Inc();
    // A shortage on this host says nothing about the store, so it neither adds to the run of
    // failures nor ends it.
    if (IsHostShortage(failure)) {
        sendLog_->Warn("host short of resources", {{"during", "import"}, {"queue", name_}, {"err", failure}});
        return;
    }
    if (failing_++ == 0) failingSince_ = now;
    sendLog_->Warn("import failed", {{"queue", name_}, {"err", failure}}, "import failed");
    if (failing_ >= kRefusedAfter) target_->ImportsRefused(name_, failure);
}

// Runs until ctx ends. It does not send what is still queued then; a caller that wants that must
// call Flush with a live context.
void Queue::Run(const Context& ctx) {
    auto ticker = clk_->NewTicker(opts_.FlushEvery);
    for (;;) {
        Time t;
        if (Select({ctx.Done(), ticker->C().RecvCase(&t)}) == 0) break;
        // A store that is down shows in the gauges, a rejected batch in the
        // dropped-samples counter and the log; the next tick tries again.
        (void)Flush(ctx);
        reportDrops(false);
        sendLog_->Sweep();
    }
    ticker->Stop();
    reportDrops(true);
}

}  // namespace orvo::vmsup
