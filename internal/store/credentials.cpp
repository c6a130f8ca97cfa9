// Stored SNMP credentials, their secrets sealed with the keyring.
#include "store/sql_store.h"

namespace orvo::store {

Error SQLStore::CreateCredential(const Context&, SNMPCredential&) { return notImplemented("CreateCredential"); }
Error SQLStore::DeleteCredential(const Context&, int64_t) { return notImplemented("DeleteCredential"); }
Result<SNMPCredential> SQLStore::GetCredential(const Context&, int64_t) { return notImplemented("GetCredential"); }

}  // namespace orvo::store
