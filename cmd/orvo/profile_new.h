// `orvo profile new`: a draft device profile from the objects of a MIB module.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "mib/loader.h"

namespace orvo::cmd {

// One metric of a draft.
struct draftMetric {
    const mib::Object* obj = nullptr;
    std::string label;    // index_label column; empty without a row label
    std::string labelAs;  // "iface" or "component"; empty with label
    std::vector<std::string> comments;
    std::string typ;
    std::string unit;
    double scale = 0;  // 0: no scale
    std::map<int64_t, std::string> enumv;
};

Result<std::vector<std::string>> mibSearchPath(const std::vector<std::string>& mibsDirs, const std::string& dataDir);
Result<std::string> draftProfile(mib::Loader& l, const std::string& mib, const std::string& table,
                                 const std::vector<std::string>& objects);
Result<std::vector<const mib::Object*>> selectObjects(mib::Loader& l, const mib::Module& m, const std::string& mib,
                                                      const std::string& table,
                                                      const std::vector<std::string>& objects);
std::vector<draftMetric> draftMetrics(mib::Loader& l, const mib::Module& m,
                                      const std::vector<const mib::Object*>& selected);
std::string renderDraft(const std::string& mib, const mib::Module& m, const std::vector<draftMetric>& metrics);
bool oidLess(const std::string& a, const std::string& b);

}  // namespace orvo::cmd
