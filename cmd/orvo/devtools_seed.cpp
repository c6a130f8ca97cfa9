// `orvo devtools seed-demo`: the demonstration fleet.
#include "cli.h"
#include "devtools.h"

namespace orvo::cmd {

Error seedDemoCmd(const Context&, const std::vector<std::string>&) { return ErrNotImplemented; }

}  // namespace orvo::cmd
