// Read-only views across devices and interfaces.
#include "store/sql_store.h"

namespace orvo::store {

Result<Facets> SQLStore::DeviceFacets(const Context&) { return notImplemented("DeviceFacets"); }
Result<std::vector<GroupRef>> SQLStore::DeviceGroups(const Context&, int64_t) {
    return notImplemented("DeviceGroups");
}
Result<IdentityReview> SQLStore::GetIdentityReview(const Context&, int64_t) {
    return notImplemented("GetIdentityReview");
}
Result<std::map<int64_t, IfaceCount>> SQLStore::InterfaceCounts(const Context&) {
    return notImplemented("InterfaceCounts");
}
Result<Paged<InterfaceHit>> SQLStore::SearchInterfaceHits(const Context&, std::string, Page) {
    return notImplemented("SearchInterfaceHits");
}

}  // namespace orvo::store
