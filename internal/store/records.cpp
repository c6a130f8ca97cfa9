// Parent links, the audit trail, identity reviews and discovery records.
#include "store/sql_store.h"

namespace orvo::store {

Error SQLStore::AppendAudit(const Context&, std::string, std::string, std::string, JSONValue, JSONValue) {
    return notImplemented("AppendAudit");
}
Result<IdentityReview> SQLStore::CreateIdentityReview(const Context&, std::optional<int64_t>, std::string, JSONValue,
                                                      JSONValue) {
    return notImplemented("CreateIdentityReview");
}
Result<Paged<IdentityReview>> SQLStore::ListOpenIdentityReviews(const Context&, Page) {
    return notImplemented("ListOpenIdentityReviews");
}
Result<std::vector<DeviceParent>> SQLStore::ListParents(const Context&, int64_t, std::string) {
    return notImplemented("ListParents");
}
Error SQLStore::RecordDiscovery(const Context&, Discovery&) { return notImplemented("RecordDiscovery"); }
Error SQLStore::ResolveIdentityReview(const Context&, int64_t, std::string) {
    return notImplemented("ResolveIdentityReview");
}
Error SQLStore::SetParents(const Context&, int64_t, std::string, std::vector<int64_t>) {
    return notImplemented("SetParents");
}

}  // namespace orvo::store
