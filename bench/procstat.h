// What a benchmark reads of a process: the CPU time it used (the
// scheduler's count), its resident memory and its thread count (/proc).
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvo::bench {

struct ProcStat {
    double cpuSeconds = 0;  // user + system, to the nanosecond
    long rssKiB = 0;
    long threads = 0;
};

// The CPU time of every thread of the process, from the scheduler's own
// count in nanoseconds (/proc's figures are in clock ticks, which runs of
// a few ms mostly read as none); pid 0 is this process. Negative when the
// process cannot be read.
inline double CPUSeconds(pid_t pid) {
    clockid_t c = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && clock_getcpuclockid(pid, &c) != 0) return -1;
    timespec ts{};
    if (clock_gettime(c, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// pid 0 is this process.
inline ProcStat ReadProcStat(pid_t pid) {
    std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
    ProcStat s;
    std::ifstream st(dir + "/stat");
    std::string line;
    std::getline(st, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
        // Fields after the command: state is 3rd; utime and stime are 14th and 15th.
        std::istringstream in(line.substr(close + 2));
        std::string field;
        unsigned long long ut = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14) ut = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        s.cpuSeconds = static_cast<double>(ut + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (double ns = CPUSeconds(pid); ns >= 0) s.cpuSeconds = ns;
    std::ifstream status(dir + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
    return s;
}

// The store child whose data folder is dir (0 when none runs).
inline int StorePid(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmd.find("-storageDataPath=" + dir + '\0') != std::string::npos) return std::stoi(name);
    }
    return 0;
}

}  // namespace orvo::bench
