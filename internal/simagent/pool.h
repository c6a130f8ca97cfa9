// A group of simulated agents started and stopped together.
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "simagent/agent.h"

namespace orvo::simagent {

// The zero pool is empty and ready. Its lock guards the list only: agents
// are started and closed outside it.
class Pool {
public:
    // Starts one agent per Config, in order, on ctx (whose end closes
    // them), and adds them to the pool. On the first failure the agents
    // this call started are closed again, the pool is left as it was, and
    // the error is "agent N: ..." with N the 0-based position in cfgs.
    Error Start(const Context& ctx, const std::vector<Config>& cfgs);
    // The running agents, in start order (a copy of the list).
    std::vector<std::shared_ptr<Agent>> Agents() const;
    // Closes every agent, in start order, and empties the pool; the close
    // errors joined one per line. The pool can be filled again.
    Error Close();

private:
    mutable Mutex mu_;
    std::vector<std::shared_ptr<Agent>> agents_ GUARDED_BY(mu_);
};

}  // namespace orvo::simagent
