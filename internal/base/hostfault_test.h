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
#include <cstdlib>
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

// Whether files in dir, once immutable, refuse writes through a descriptor
// opened before, as the inventory's files are held open (ext4 does; tmpfs
// and overlayfs take the attribute and go on writing); why when not.
inline bool RefusesWritesOnceImmutable(const std::string& dir, std::string* why) {
    const std::string file = dir + "/probe";
    bool refused = false;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "open " + file + ": " + std::strerror(errno);
    } else if (std::string e = SetImmutable(file, true); !e.empty()) {
        *why = e;
    } else {
        refused = ::write(fd, "x", 1) < 0;
        (void)SetImmutable(file, false);
        if (!refused) *why = dir + " writes to an immutable file that was open before";
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return refused;
}

// A folder for files a test makes immutable: one in the temporary folder
// or /var/tmp where their file system refuses those writes, else a small
// ext4 file system of its own on a loop device (a fresh root has only
// tmpfs and overlayfs), unmounted and removed when the object goes.
class ImmutableFolder {
public:
    // Null, with why, when no such folder can be had.
    static std::unique_ptr<ImmutableFolder> Make(std::string* why) {
        const char* env = std::getenv("TMPDIR");
        const std::string bases[] = {env && *env ? env : "/tmp", "/var/tmp"};
        for (const std::string& base : bases) {
            auto dir = MakeTempDir("orvo-immutable-", base);
            if (!dir) {
                *why = dir.error().message();
                continue;
            }
            std::unique_ptr<ImmutableFolder> f(new ImmutableFolder(*dir));
            if (RefusesWritesOnceImmutable(*dir, why)) return f;
        }
        auto dir = MakeTempDir("orvo-immutable-", bases[1]);
        if (!dir) {
            *why = dir.error().message();
            return nullptr;
        }
        std::unique_ptr<ImmutableFolder> f(new ImmutableFolder(*dir));
        f->path_ = *dir + "/mnt";
        std::error_code ec;
        std::filesystem::create_directories(f->path_, ec);
        const std::string image = *dir + "/ext4.img";
        // Sparse: only what the test writes takes room.
        const std::string cmd = "truncate -s 256M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + f->path_ + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            *why += "; cannot mount an ext4 image on a loop device at " + f->path_;
            return nullptr;
        }
        f->mounted_ = true;
        if (!RefusesWritesOnceImmutable(f->path_, why)) return nullptr;
        return f;
    }
    ~ImmutableFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        (void)RemoveAll(dir_);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    explicit ImmutableFolder(std::string dir) : dir_(dir), path_(std::move(dir)) {}
    std::string dir_, path_;
    bool mounted_ = false;
};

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

// Declares var, the path of an ImmutableFolder held to the end of the
// test. Without root the test skips; as root, without such a folder it
// fails under CI=true, else skips.
#define IMMUTABLE_BASE(var)                                                       \
    NEED_ROOT("an immutable file");                                               \
    std::string var##Why_;                                                        \
    const auto var##Folder_ = ::orvo::testing::ImmutableFolder::Make(&var##Why_); \
    if (!var##Folder_) SKIP_MISSING(var##Why_);                                   \
    const std::string var = var##Folder_->path()
