// Interfaces and component rows.
#include "store/sql_store.h"

namespace orvo::store {

Result<Interface> SQLStore::GetInterface(const Context&, std::string) { return notImplemented("GetInterface"); }
Result<std::vector<Component>> SQLStore::ListComponents(const Context&, int64_t) {
    return notImplemented("ListComponents");
}
Result<std::vector<Interface>> SQLStore::ListInterfaces(const Context&, int64_t, bool) {
    return notImplemented("ListInterfaces");
}
Error SQLStore::ReplaceComponents(const Context&, int64_t, std::string, std::vector<Component>) {
    return notImplemented("ReplaceComponents");
}
Error SQLStore::RetireInterface(const Context&, std::string) { return notImplemented("RetireInterface"); }
Error SQLStore::UpsertInterfaces(const Context&, int64_t, std::vector<Interface>) {
    return notImplemented("UpsertInterfaces");
}
Error SQLStore::SetCounterDiscontinuity(const Context&, std::string, int64_t) {
    return notImplemented("SetCounterDiscontinuity");
}

}  // namespace orvo::store
