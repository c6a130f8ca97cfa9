// Devices and their addresses.
#include "store/sql_store.h"

namespace orvo::store {

Error SQLStore::CreateDevice(const Context&, Device&) { return notImplemented("CreateDevice"); }
Result<std::vector<Device>> SQLStore::FindRetiredByAddrOrSysName(const Context&, std::vector<std::string>,
                                                                 std::string) {
    return notImplemented("FindRetiredByAddrOrSysName");
}
Result<std::vector<DeviceAddress>> SQLStore::ListAddresses(const Context&, int64_t) {
    return notImplemented("ListAddresses");
}
Result<Paged<Device>> SQLStore::ListDevices(const Context&, DeviceFilter, Page) { return notImplemented("ListDevices"); }
Result<Device> SQLStore::Reattach(const Context&, int64_t) { return notImplemented("Reattach"); }
Error SQLStore::SetAddresses(const Context&, int64_t, std::vector<std::string>) {
    return notImplemented("SetAddresses");
}
Error SQLStore::SetPollState(const Context&, int64_t, std::string, std::vector<std::string>) {
    return notImplemented("SetPollState");
}
Error SQLStore::TouchDevice(const Context&, int64_t, Time) { return notImplemented("TouchDevice"); }
Error SQLStore::UpdateDevice(const Context&, const Device&) { return notImplemented("UpdateDevice"); }

}  // namespace orvo::store
