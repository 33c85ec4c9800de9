// A page's save: the bytes from their socket into the user's file, on
// disks that keep no modes, under the longest name, into a full or
// read-only folder, cut short, stalled, and cancelled as the window closes. Where the kernel
// or the user cannot make the real case (a vfat or tmpfs mount needs root
// and the kernel's driver), a stand-in refuses the call instead, and the
// test says which it used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/file_save.hpp"
#include "tests/shell/support/byte_feed.hpp"
#include "tests/shell/support/syscall_override.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Saves what a feed of `bytes` brings (the first `sent` of them), announced whole.
std::optional<std::string> save(const fs::path& target, const std::string& bytes, std::size_t sent = std::string::npos,
                                bool hold_open = false, std::chrono::milliseconds stalled_after = kStalledAfter) {
    test::ByteFeed feed(bytes, sent, hold_open);
    UniqueFd source = feed.take();
    std::atomic<bool> cancel{false};
    return save_bytes(target, source.get(), bytes.size(), nullptr, cancel, stalled_after);
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

bool have_kernel_fs(const std::string& name) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.substr(line.find_last_of("\t ") + 1) == name) return true;
    return false;
}

// A file system mounted for one test, unmounted with it.
class Mount {
public:
    Mount() = default;
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
        if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool tmpfs(const fs::path& at, const char* options) {
        if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
        at_ = at;
        return true;
    }
    bool remount_read_only() {
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // A FAT image on a loop device, where the kernel has the driver.
    bool vfat(const fs::path& image, const fs::path& at) {
        if (::geteuid() != 0 || !have_kernel_fs("vfat")) return false;
        const std::string make = "truncate -s 16M '" + image.string() + "' && mkfs.vfat '" + image.string() +
                                 "' >/dev/null 2>&1 && mount -o loop,uid=" + std::to_string(::getuid()) + " '" +
                                 image.string() + "' '" + at.string() + "'";
        if (std::system(make.c_str()) != 0) return false;
        at_ = at;
        return true;
    }

private:
    fs::path at_;
};

TEST(FileSave, WritesOnDisksWithoutModesUnderTheLongestNameAndKeepsTheOldFileWhenItCannot) {
    // (what the folder is; whether the save is written; what it leaves)
    enum class Folder { WithoutModes, LongestName, Full, ReadOnly, CutShort, Stalled };
    struct Case {
        Folder folder;
        const char* what;
        bool written;
    };
    const Case cases[] = {
        {Folder::WithoutModes, "a file system that keeps no modes", true},
        {Folder::LongestName, "a name of 255 bytes", true},
        {Folder::Full, "a full folder", false},
        {Folder::ReadOnly, "a read-only folder", false},
        // The page's bytes end early, or stop coming (its page went away).
        {Folder::CutShort, "fewer bytes than announced", false},
        {Folder::Stalled, "bytes that stop coming", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = dir / "stick";
        fs::create_directories(folder);
        Mount mount;
        std::optional<test::SyscallOverride<int (*)(int, mode_t)>> no_modes;
        std::optional<test::SyscallOverride<ssize_t (*)(int, const void*, std::size_t)>> no_room;
        std::string name = "export-INBOX.mbox";
        std::string bytes = pattern(3 << 20);
        const std::string old = "last month's backup";
        switch (c.folder) {
            case Folder::WithoutModes:
                if (mount.vfat(dir / "fat.img", folder)) {
                    std::cout << "[ note ] on a vfat image the kernel mounted\n";
                } else {
                    // The kernel here has no vfat driver (or this is no root): a
                    // stand-in answers a mode change as vfat does.
                    std::cout << "[ note ] vfat cannot be mounted here: a stand-in refuses the mode change\n";
                    no_modes.emplace(&sys::Calls::fchmod, +[](int, mode_t) {
                        errno = EPERM;
                        return -1;
                    });
                }
                break;
            case Folder::LongestName:
                name = std::string(255 - 5, 'n') + ".mbox";
                break;
            case Folder::Full:
                if (mount.tmpfs(folder, "size=2m")) {
                    std::cout << "[ note ] on a 2 MB tmpfs\n";
                } else {
                    std::cout << "[ note ] no tmpfs can be mounted here: a stand-in fills the disk\n";
                    no_room.emplace(&sys::Calls::write, +[](int, const void*, std::size_t) -> ssize_t {
                        errno = ENOSPC;
                        return -1;
                    });
                }
                break;
            case Folder::ReadOnly:
                // Root writes through a folder's modes: a read-only mount then.
                if (::geteuid() == 0) ASSERT_TRUE(mount.tmpfs(folder, "size=8m"));
                break;
            case Folder::CutShort:
            case Folder::Stalled:
                break;
        }
        const fs::path target = folder / name;
        {
            std::ofstream(target, std::ios::binary) << old;
        }
        if (c.folder == Folder::ReadOnly) {
            if (::geteuid() == 0) ASSERT_TRUE(mount.remount_read_only());
            else fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        }
        const bool short_feed = c.folder == Folder::CutShort || c.folder == Folder::Stalled;
        auto error = save(target, bytes, short_feed ? bytes.size() / 2 : std::string::npos, c.folder == Folder::Stalled,
                          std::chrono::milliseconds(c.folder == Folder::Stalled ? 500 : 60000));
        no_room.reset();
        EXPECT_EQ(!error, c.written) << error.value_or("written");
        EXPECT_TRUE(read(target) == (c.written ? bytes : old)) << "the file holds what it should";
        EXPECT_EQ(names_in(folder), std::vector<std::string>{name}) << "nothing left beside it";
        if (c.folder == Folder::ReadOnly && ::geteuid() != 0) fs::permissions(folder, fs::perms::owner_all);
    }
}

TEST(FileSave, OnlyAStreamCanBringTheBytes) {
    test::TempDir dir;
    {
        std::ofstream(dir / "file") << "abc";
    }
    UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    EXPECT_TRUE(not_a_stream(file.get()));
    EXPECT_TRUE(not_a_stream(read_end.get()));
    EXPECT_TRUE(not_a_stream(-1));
    test::ByteFeed feed("abc");
    UniqueFd socket = feed.take();
    EXPECT_EQ(not_a_stream(socket.get()), std::nullopt);
}

// Runs posted functions on the test's thread, as the loop would.
struct Loop {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    SaveJobs::Post post() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(m);
            queue.push_back(std::move(fn));
            cv.notify_all();
        };
    }
    // Runs what comes until `done` holds (or a minute has gone).
    bool run_until(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_until(g, until, [&] { return !queue.empty(); })) return false;
            auto fn = std::move(queue.front());
            queue.pop_front();
            g.unlock();
            fn();
        }
        return true;
    }
};

// Each write takes at least a fifth of a second, so a save tells its progress.
ssize_t slow_write(int fd, const void* buf, std::size_t len) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ::write(fd, buf, len);
}

TEST(FileSave, ASaveRunsOffTheLoopAndTellsItsProgressThere) {
    test::TempDir dir;
    Loop loop;
    SaveJobs jobs(loop.post());
    const std::string bytes = pattern((3 << 20) + 5);
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    std::optional<std::optional<std::string>> ended;
    bool all_on_loop = true;
    test::ByteFeed feed(bytes);
    UniqueFd source = feed.take();
    test::SyscallOverride slow(&sys::Calls::write, &slow_write);
    jobs.start(dir / "big.mbox", std::move(source), bytes.size(),
               [&](std::uint64_t done, std::uint64_t total) {
                   all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
                   told.emplace_back(done, total);
               },
               [&](std::optional<std::string> error) {
                   all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
                   ended = error;
               });
    // start() came back at once: the write is still under way.
    EXPECT_EQ(jobs.running(), 1u);
    ASSERT_TRUE(loop.run_until([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, std::nullopt);
    EXPECT_TRUE(all_on_loop);
    ASSERT_FALSE(told.empty());
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].second, bytes.size());
        EXPECT_LT(told[i].first, bytes.size() + 1);
        if (i > 0) EXPECT_GT(told[i].first, told[i - 1].first);
    }
    EXPECT_TRUE(read(dir / "big.mbox") == bytes);
}

// Holds every write until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
};
Gate* gate = nullptr;

ssize_t gated_write(int fd, const void* buf, std::size_t len) {
    std::unique_lock<std::mutex> g(gate->m);
    ++gate->waiting;
    gate->cv.notify_all();
    gate->cv.wait(g, [] { return gate->open; });
    return ::write(fd, buf, len);
}

TEST(FileSave, ASaveStillWritingWhenTheRunEndsLeavesTheOldFileAndNothingElse) {
    test::TempDir dir;
    const fs::path target = dir / "export-INBOX.mbox";
    {
        std::ofstream(target) << "last month's backup";
    }
    Loop loop;
    Gate g;
    gate = &g;
    bool ended = false;
    {
        const std::string bytes = pattern(3 << 20);
        test::ByteFeed feed(bytes);
        UniqueFd source = feed.take();
        test::SyscallOverride held(&sys::Calls::write, &gated_write);
        SaveJobs jobs(loop.post());
        jobs.start(target, std::move(source), bytes.size(), nullptr, [&](std::optional<std::string>) { ended = true; });
        {
            std::unique_lock<std::mutex> l(g.m);
            ASSERT_TRUE(g.cv.wait_for(l, std::chrono::minutes(1), [&] { return g.waiting > 0; }));
        }
        // The run ends with no time to spare; the write is let go once the
        // save has been told to stop, so it stops after this chunk.
        std::thread opener([&] {
            while (!jobs.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> l(g.m);
                g.open = true;
            }
            g.cv.notify_all();
        });
        jobs.finish(std::chrono::milliseconds(0));
        opener.join();
    }
    gate = nullptr;
    EXPECT_EQ(read(target), "last month's backup");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export-INBOX.mbox"});
    EXPECT_TRUE(loop.queue.empty()) << "nothing is told once the run ends";
    EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace pelago::platform
