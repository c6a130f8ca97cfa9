// Taking a resource away from the program under test, as a machine does:
// a small file system that fills up, a file made immutable. Both need root
// (CI has it); without it a test skips, saying why.
//
//   SMALL_FS(fs, dir + "/data", 8 << 20);  // skips, or fails under CI=true
//   fs->Fill();
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/require_test.h"

namespace orvo::testing {

// A tmpfs of its own mounted on a folder, unmounted when the object goes.
class SmallFS {
public:
    // Mounts a tmpfs of `bytes` on dir (made when missing); null with why
    // set when it cannot.
    static std::unique_ptr<SmallFS> Mount(const std::string& dir, size_t bytes, std::string* why) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            *why = "cannot mount a small file system on " + dir + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<SmallFS>(new SmallFS(dir));
    }
    ~SmallFS() { ::umount2(dir_.c_str(), MNT_DETACH); }
    SmallFS(const SmallFS&) = delete;
    SmallFS& operator=(const SmallFS&) = delete;

    // Writes the file "filler" until not one more byte fits, or until
    // about `left` bytes are free.
    void Fill(uint64_t left = 0) {
        std::ofstream f(dir_ + "/filler", std::ios::binary | std::ios::app);
        if (left > 0) {
            const std::string kb(1 << 10, 'x');
            for (uint64_t room = Available(); room > left + kb.size(); room -= kb.size())
                if (!f.write(kb.data(), static_cast<std::streamsize>(kb.size()))) break;
            return;
        }
        const std::string mb(1 << 20, 'x');
        while (f.write(mb.data(), static_cast<std::streamsize>(mb.size()))) {
        }
        f.clear();
        for (char c = 'x'; f.write(&c, 1) && f.flush();) {
        }
    }
    // Bytes free to an unprivileged writer.
    uint64_t Available() const {
        struct statvfs st {};
        return ::statvfs(dir_.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
    }
    // Removes the filler again.
    void Free() { std::filesystem::remove(dir_ + "/filler"); }
    const std::string& dir() const { return dir_; }

private:
    explicit SmallFS(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

// Sets or clears the immutable attribute of a file (chattr +i / -i); the
// error text, empty on success.
inline std::string SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "open " + path + ": " + std::strerror(errno);
    int flags = 0;
    std::string err;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = "get the flags of " + path + ": " + std::strerror(errno);
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = "set the flags of " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    return err;
}

// A folder whose file system refuses writes to an immutable file through
// a descriptor opened before the attribute was set, as the inventory's
// files are held open (tmpfs takes the attribute but goes on writing): the
// temporary folder, else /var/tmp; empty, with why, when neither does.
inline std::string ImmutableBase(std::string* why) {
    const char* env = std::getenv("TMPDIR");
    for (std::string base : {std::string(env && *env ? env : "/tmp"), std::string("/var/tmp")}) {
        auto dir = MakeTempDir("orvo-immutable-", base);
        if (!dir) {
            *why = dir.error().message();
            continue;
        }
        const std::string file = *dir + "/probe";
        bool refused = false;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "open " + file + ": " + std::strerror(errno);
        } else if (std::string e = SetImmutable(file, true); !e.empty()) {
            *why = e;
        } else {
            refused = ::write(fd, "x", 1) < 0;
            (void)SetImmutable(file, false);
            if (!refused) *why = base + " writes to an immutable file that was open before";
        }
        if (fd >= 0) ::close(fd);
        (void)RemoveAll(*dir);
        if (refused) return base;
    }
    return "";
}

}  // namespace orvo::testing

// Declares var, a SmallFS of `bytes` on dir. Without root the test skips;
// as root a mount that fails fails the test under CI=true, else skips.
#define SMALL_FS(var, dir, bytes)                                           \
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root"; \
    std::string var##Why_;                                                  \
    auto var = ::orvo::testing::SmallFS::Mount((dir), (bytes), &var##Why_); \
    if (!var) SKIP_MISSING(var##Why_)

// Skips the test unless it runs as root (immutable files, mounts).
#define NEED_ROOT(what) \
    if (::geteuid() != 0) GTEST_SKIP() << (what) << " needs root"

// Declares var, a folder for files the test makes immutable (see
// ImmutableBase). Without root the test skips; as root, without such a
// folder it fails under CI=true, else skips.
#define IMMUTABLE_BASE(var)                                             \
    NEED_ROOT("an immutable file");                                     \
    std::string var##Why_;                                              \
    const std::string var = ::orvo::testing::ImmutableBase(&var##Why_); \
    if (var.empty()) SKIP_MISSING(var##Why_)
