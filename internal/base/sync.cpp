#include "base/sync.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/time.h"

namespace orvo {

uint64_t Notifier::Subscribe(std::function<void()> cb) const {
    MutexLock l(&mu_);
    uint64_t id = next_++;
    cbs_.emplace_back(id, std::move(cb));
    return id;
}

void Notifier::Unsubscribe(uint64_t id) const {
    MutexLock l(&mu_);
    auto it = std::find_if(cbs_.begin(), cbs_.end(), [id](const auto& p) { return p.first == id; });
    if (it != cbs_.end()) cbs_.erase(it);
}

void Notifier::Notify() const {
    std::vector<std::function<void()>> run;
    {
        MutexLock l(&mu_);
        if (cbs_.empty()) return;
        run.reserve(cbs_.size());
        for (auto& p : cbs_) run.push_back(p.second);
    }
    for (auto& f : run) f();
}

namespace {

// The waiting side of one Select call. Shared so that a notifier that
// copied the callback just before Unsubscribe can still touch it safely.
struct Waker {
    Mutex mu;
    CondVar cv;  // waits on mu
    bool woken GUARDED_BY(mu) = false;
    void wake() EXCLUDES(mu) {
        {
            MutexLock l(&mu);
            woken = true;
        }
        cv.Signal();
    }
};

template <class It>
int selectImpl(It begin, It end, std::optional<int64_t> deadline) {
    const int n = static_cast<int>(end - begin);
    for (;;) {
        for (int i = 0; i < n; i++)
            if (begin[i].attempt()) return i;
        if (deadline && MonoNow() >= *deadline) return -1;

        auto w = std::make_shared<Waker>();
        std::vector<uint64_t> ids(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) ids[i] = begin[i].notifier->Subscribe([w] { w->wake(); });
        auto unsubscribe = [&] {
            for (int i = 0; i < n; i++) begin[i].notifier->Unsubscribe(ids[i]);
        };
        // Something may have changed between the first attempt and the
        // subscription.
        for (int i = 0; i < n; i++) {
            if (begin[i].attempt()) {
                unsubscribe();
                return i;
            }
        }
        bool timedOut = false;
        {
            MutexLock l(&w->mu);
            if (deadline) {
                while (!w->woken) {
                    if (!w->cv.WaitUntil(&w->mu, *deadline)) {
                        timedOut = !w->woken;
                        break;
                    }
                }
            } else {
                while (!w->woken) w->cv.Wait(&w->mu);
            }
        }
        unsubscribe();
        if (timedOut) {
            for (int i = 0; i < n; i++)
                if (begin[i].attempt()) return i;
            return -1;
        }
    }
}

}  // namespace

int Select(std::initializer_list<Case> cases, std::optional<int64_t> monoDeadline) {
    return selectImpl(cases.begin(), cases.end(), monoDeadline);
}

int Select(const std::vector<Case>& cases, std::optional<int64_t> monoDeadline) {
    return selectImpl(cases.begin(), cases.end(), monoDeadline);
}

void Latch::Set() {
    // Its own hold on the state: a waiter that sees the latch set may
    // destroy it before the others are woken.
    std::shared_ptr<state> s = s_;
    {
        MutexLock l(&s->mu);
        if (s->set) return;
        s->set = true;
    }
    s->cv.SignalAll();
    s->n.Notify();
}

bool Latch::IsSet() const { return s_->isSet(); }

void Latch::Wait() const {
    MutexLock l(&s_->mu);
    while (!s_->set) s_->cv.Wait(&s_->mu);
}

bool Latch::WaitUntil(int64_t monoDeadline) const {
    MutexLock l(&s_->mu);
    while (!s_->set)
        if (!s_->cv.WaitUntil(&s_->mu, monoDeadline)) break;
    return s_->set;
}

uint64_t Latch::OnSet(std::function<void()> cb) const {
    // The callback fires once: a shared flag stops a second run when Set
    // races with the subscription below.
    auto fired = std::make_shared<std::once_flag>();
    auto once = [fired, cb = std::move(cb)] { std::call_once(*fired, cb); };
    uint64_t id = s_->n.Subscribe(once);
    if (IsSet()) {
        s_->n.Unsubscribe(id);
        once();
        return 0;
    }
    return id;
}

void Latch::CancelOnSet(uint64_t id) const {
    if (id) s_->n.Unsubscribe(id);
}

}  // namespace orvo
