// A page's save: the bytes from their socket into the user's file, on
// disks that keep no modes, under the longest name, into a full or
// read-only folder, cut short, stalled; flushed before it takes the old
// file's place; then through the writer process as the shell runs it: off
// the loop, onto a destination that stops answering, cancelled, its writer
// killed, its shell gone. Where the kernel or the user cannot make the real
// case (a vfat, tmpfs or frozen mount needs root and the kernel's driver), a
// stand-in does instead, and the test says which it used.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/file_save.hpp"
#include "shell/platform/process.hpp"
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
    auto place = open_save_target(target);
    if (!place) return "the folder could not be opened";
    return save_bytes(place->folder.get(), place->name, source.get(), bytes.size(), SaveWatch{}, cancel, stalled_after);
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

TEST(FileSave, TheNewFileIsOnTheDiskBeforeItTakesTheOldOnesPlace) {
    // Every fsync and rename in order, by the inode they touch: the new
    // file's content must be flushed before any rename leads to it, with an
    // unnamed new file and with a named one (a file system without unnamed
    // files, FAT's, stood in for by refusing them).
    struct Event {
        char what;  // 'f' fsync, 'r' rename
        ino_t inode;
    };
    static std::vector<Event>* events = nullptr;
    std::vector<Event> seen;
    events = &seen;
    test::SyscallOverride fsyncs(&sys::Calls::fsync, +[](int fd) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) events->push_back({'f', st.st_ino});
        return ::fsync(fd);
    });
    test::SyscallOverride renames(&sys::Calls::renameat, +[](int from_dir, const char* from, int to_dir, const char* to) {
        struct stat st{};
        if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) events->push_back({'r', st.st_ino});
        return ::renameat(from_dir, from, to_dir, to);
    });
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "an unnamed new file" : "a named new file");
        std::optional<test::SyscallOverride<int (*)(int, const char*, int, mode_t)>> no_unnamed;
        if (!unnamed)
            no_unnamed.emplace(&sys::Calls::openat, +[](int dir, const char* path, int flags, mode_t mode) {
                if ((flags & O_TMPFILE) == O_TMPFILE) {
                    errno = EOPNOTSUPP;
                    return -1;
                }
                return ::openat(dir, path, flags, mode);
            });
        seen.clear();
        test::TempDir dir;
        const fs::path target = dir / "export-INBOX.mbox";
        {
            std::ofstream(target) << "last month's backup";
        }
        const std::string bytes = pattern(1 << 20);
        ASSERT_EQ(save(target, bytes), std::nullopt);
        EXPECT_TRUE(read(target) == bytes);
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        auto renamed = std::find_if(seen.begin(), seen.end(), [&](const Event& e) { return e.what == 'r'; });
        ASSERT_NE(renamed, seen.end()) << "no rename";
        EXPECT_EQ(renamed->inode, st.st_ino);
        EXPECT_TRUE(std::any_of(seen.begin(), renamed, [&](const Event& e) { return e.what == 'f' && e.inode == st.st_ino; }))
            << "the new file was not flushed before the rename";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export-INBOX.mbox"});
    }
    events = nullptr;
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

// The page's end of a save's socket, fed by the test.
class Feed {
public:
    Feed() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            ours_ = UniqueFd(ends[0]);
            theirs_ = UniqueFd(ends[1]);
        }
    }
    UniqueFd take() { return std::move(theirs_); }
    // Blocks while the writer has no room; false once it is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(ours_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close() { ours_.reset(); }

private:
    UniqueFd ours_, theirs_;
};

SaveSettings writer_settings(std::chrono::milliseconds quiet = std::chrono::minutes(1)) {
    SaveSettings s;
    s.writer = PELAGO_SAVE_WRITER;
    s.quiet_limit = quiet;
    return s;
}

// The writers this process started that are still there (zombies too).
std::vector<pid_t> writers() {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid()) continue;
        std::ifstream cmd(e.path() / "cmdline");
        std::string argv((std::istreambuf_iterator<char>(cmd)), {});
        if (argv.find(kSaveWriterSwitch) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

bool eventually(const std::function<bool()>& what, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!what()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Outcome {
    std::optional<std::optional<SaveFailure>> ended;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    bool all_on_loop = true;
};

// Starts a save of `size` bytes from `feed` into `target` that records what it is told into `out`.
void start(SaveJobs& jobs, const fs::path& target, Feed& feed, std::uint64_t size, Outcome& out, std::uint64_t serial = 1) {
    const std::thread::id loop_thread = std::this_thread::get_id();
    SaveSource source;
    source.stream = feed.take();
    source.size = size;
    auto place = open_save_target(target);
    ASSERT_TRUE(place) << target;
    jobs.start({"pelago-content", serial}, std::move(*place), std::move(source),
               [&out, loop_thread](std::uint64_t done, std::uint64_t total) {
                   out.all_on_loop = out.all_on_loop && std::this_thread::get_id() == loop_thread;
                   out.told.emplace_back(done, total);
               },
               [&out, loop_thread](std::optional<SaveFailure> failure) {
                   out.all_on_loop = out.all_on_loop && std::this_thread::get_id() == loop_thread;
                   out.ended = std::move(failure);
               });
}

TEST(SaveWriter, ASaveRunsInItsWriterOffTheLoopAndTellsItsProgressThere) {
    test::TempDir dir;
    Loop loop;
    SaveJobs jobs(loop.post(), writer_settings());
    const std::string bytes = pattern((6 << 20) + 5);
    const std::size_t half = bytes.size() / 2;
    Feed feed;
    Outcome out;
    start(jobs, dir / "big.mbox", feed, bytes.size(), out);
    EXPECT_EQ(jobs.state().running, 1u) << "start() came back at once";
    // Half the bytes, then the rest only once the loop was told of them.
    ASSERT_TRUE(feed.send(std::string_view(bytes).substr(0, half)));
    ASSERT_TRUE(loop.run_until([&] { return !out.told.empty() && out.told.back().first >= half; }));
    // Where the file goes is nowhere in the writer's arguments, which any
    // user of the machine can read.
    const auto running = writers();
    ASSERT_EQ(running.size(), 1u);
    std::ifstream cmd("/proc/" + std::to_string(running[0]) + "/cmdline");
    const std::string argv((std::istreambuf_iterator<char>(cmd)), {});
    EXPECT_EQ(argv.find("big.mbox"), std::string::npos) << argv;
    EXPECT_EQ(argv.find(dir.path().filename().string()), std::string::npos) << argv;
    ASSERT_TRUE(feed.send(std::string_view(bytes).substr(half)));
    feed.close();
    ASSERT_TRUE(loop.run_until([&] { return out.ended.has_value(); }));
    EXPECT_EQ(*out.ended, std::nullopt);
    EXPECT_TRUE(out.all_on_loop);
    for (std::size_t i = 0; i < out.told.size(); ++i) {
        EXPECT_EQ(out.told[i].second, bytes.size());
        EXPECT_LE(out.told[i].first, bytes.size());
        if (i > 0) EXPECT_GT(out.told[i].first, out.told[i - 1].first);
    }
    EXPECT_TRUE(read(dir / "big.mbox") == bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"big.mbox"});
}

TEST(SaveWriter, AFolderSwappedForALinkMidSaveGetsTheFileAndTheLinksEndNothing) {
    // The chosen folder is renamed and a link to another folder put in its
    // place while the bytes are coming: the file ends in the folder that was
    // chosen, and the one the link leads to keeps what it held.
    test::TempDir dir;
    const fs::path chosen = dir / "Downloads", elsewhere = dir / "elsewhere";
    fs::create_directories(chosen);
    fs::create_directories(elsewhere);
    {
        std::ofstream(elsewhere / "big.mbox") << "last month's backup";
    }
    Loop loop;
    SaveJobs jobs(loop.post(), writer_settings());
    const std::string bytes = pattern(2 << 20);
    Feed feed;
    Outcome out;
    start(jobs, chosen / "big.mbox", feed, bytes.size(), out);
    ASSERT_TRUE(feed.send(std::string_view(bytes).substr(0, bytes.size() / 2)));
    ASSERT_TRUE(loop.run_until([&] { return !out.told.empty() && out.told.back().first >= bytes.size() / 2; }));
    fs::rename(chosen, dir / "Downloads-chosen");
    fs::create_directory_symlink(elsewhere, chosen);
    ASSERT_TRUE(feed.send(std::string_view(bytes).substr(bytes.size() / 2)));
    feed.close();
    ASSERT_TRUE(loop.run_until([&] { return out.ended.has_value(); }));
    EXPECT_EQ(*out.ended, std::nullopt);
    EXPECT_TRUE(read(elsewhere / "big.mbox") == "last month's backup") << "replaced where the link leads";
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"big.mbox"});
    EXPECT_TRUE(read(dir / "Downloads-chosen" / "big.mbox") == bytes);
}

// A folder whose writes stop answering: as root, a small ext4 image mounted
// there and frozen (a write begun then waits in the kernel, where no signal
// reaches it, until the thaw); otherwise the writer process is stopped
// instead, which says as little.
class StalledFolder {
public:
    explicit StalledFolder(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder);
        if (::geteuid() == 0 && have_kernel_fs("ext4")) {
            const std::string image = folder.string() + ".img";
            const std::string make = "truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                     "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + folder.string() + "'";
            mounted_ = std::system(make.c_str()) == 0;
            if (mounted_) keep_watch();
        }
        std::cout << (mounted_ ? "[ note ] on an ext4 image frozen with fsfreeze\n"
                               : "[ note ] no mount can be frozen here: the writer is stopped instead\n");
    }
    ~StalledFolder() {
        thaw();
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        lifeline_.reset();
        if (watcher_ > 0) ::waitpid(watcher_, nullptr, 0);
    }
    // Before the save starts (frozen), or once its writer runs (stopped).
    void stall_folder() {
        if (mounted_) frozen_ = std::system(("fsfreeze -f '" + folder_.string() + "'").c_str()) == 0;
    }
    void stall_writers() {
        if (mounted_) return;
        for (pid_t p : writers()) {
            ::kill(p, SIGSTOP);
            stopped_.push_back(p);
        }
    }
    void thaw() {
        if (frozen_) (void)std::system(("fsfreeze -u '" + folder_.string() + "'").c_str());
        frozen_ = false;
        for (pid_t p : stopped_) ::kill(p, SIGCONT);
        stopped_.clear();
    }

private:
    // A test that dies (a time-out, a crash) still thaws and unmounts the
    // folder: a process of its own does once this one's end of a pipe closes.
    void keep_watch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        const std::string undo = "fsfreeze -u '" + folder_.string() + "' 2>/dev/null; umount -l '" + folder_.string() + "'";
        watcher_ = ::fork();
        if (watcher_ == 0) {
            ::close(ends[1]);
            char b;
            while (::read(ends[0], &b, 1) != 0) {
            }
            ::execl("/bin/sh", "sh", "-c", undo.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ends[0]);
        lifeline_ = UniqueFd(ends[1]);
    }

    fs::path folder_;
    bool mounted_ = false, frozen_ = false;
    std::vector<pid_t> stopped_;
    pid_t watcher_ = -1;
    UniqueFd lifeline_;
};

TEST(SaveWriter, ADestinationThatStopsAnsweringFailsTheSaveAndTheRunEndsWithoutWaitingForIt) {
    test::TempDir dir;
    const fs::path folder = dir / "share";
    StalledFolder share(folder);
    const fs::path target = folder / "export-INBOX.mbox";
    {
        std::ofstream(target) << "last month's backup";
    }
    const std::string bytes = pattern(3 << 20);
    {
        // Declared so that a failure ends the saves (their sockets shut down,
        // the feeding threads let go) before anything they use goes.
        Loop loop;
        Feed feed, second;
        Outcome out, out2;
        std::jthread page, page2;
        SaveJobs jobs(loop.post(), writer_settings(std::chrono::milliseconds(500)));
        share.stall_folder();
        start(jobs, target, feed, bytes.size(), out);
        page = std::jthread([&] { feed.send(bytes); });
        ASSERT_TRUE(eventually([&] { return !writers().empty(); }));
        share.stall_writers();
        ASSERT_TRUE(loop.run_until([&] { return out.ended.has_value(); }));
        ASSERT_TRUE(out.ended->has_value()) << "written onto a stalled folder?";
        EXPECT_NE((*out.ended)->text.find("stopped answering"), std::string::npos) << (*out.ended)->text;
        EXPECT_FALSE((*out.ended)->cancelled);
        // The page was told to stop sending, however stuck the writer is.
        page.join();

        // A second save stalls the same way; the run's end does not wait for it.
        start(jobs, target, second, bytes.size(), out2, 2);
        page2 = std::jthread([&] { second.send(bytes); });
        ASSERT_TRUE(eventually([&] { return writers().size() >= 2; }));
        share.stall_writers();
        jobs.finish(std::chrono::milliseconds(0));
        page2.join();
        EXPECT_FALSE(out2.ended.has_value()) << "nothing is told once the run ends";
    }
    share.thaw();
    // Let go, the stuck writers die before they put anything in place.
    EXPECT_TRUE(eventually([] {
        for (pid_t p : writers()) {
            int status = 0;
            if (::waitpid(p, &status, WNOHANG) == 0) return false;
        }
        return true;
    }));
    EXPECT_TRUE(eventually([] { return writers().empty(); }));
    EXPECT_EQ(read(target), "last month's backup");
    std::vector<std::string> names = names_in(folder);
    names.erase(std::remove(names.begin(), names.end(), "lost+found"), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"export-INBOX.mbox"});
}

TEST(SaveWriter, ACancelledOrKilledSaveLeavesTheOldFileAndNothingElse) {
    // (how the save ends mid-write; whether the page's cancel said so)
    enum class End { Cancelled, WriterKilled };
    for (End end : {End::Cancelled, End::WriterKilled}) {
        SCOPED_TRACE(end == End::Cancelled ? "cancelled" : "its writer killed");
        test::TempDir dir;
        const fs::path target = dir / "export-INBOX.mbox";
        {
            std::ofstream(target) << "last month's backup";
        }
        Loop loop;
        SaveJobs jobs(loop.post(), writer_settings());
        const std::string bytes = pattern(8 << 20);
        Feed feed;
        Outcome out;
        start(jobs, target, feed, bytes.size(), out);
        // Half the bytes are in the new file when the save ends.
        ASSERT_TRUE(feed.send(std::string_view(bytes).substr(0, bytes.size() / 2)));
        ASSERT_TRUE(loop.run_until([&] { return !out.told.empty() && out.told.back().first >= bytes.size() / 2; }));
        if (end == End::Cancelled) {
            EXPECT_TRUE(jobs.cancel({"pelago-content", 1}));
            EXPECT_FALSE(jobs.cancel({"ai-content", 1})) << "a cancel names its own view's save";
        } else {
            for (pid_t p : writers()) ::kill(p, SIGKILL);
        }
        ASSERT_TRUE(loop.run_until([&] { return out.ended.has_value(); }));
        ASSERT_TRUE(out.ended->has_value());
        EXPECT_EQ((*out.ended)->cancelled, end == End::Cancelled) << (*out.ended)->text;
        EXPECT_FALSE(feed.send(std::string(1 << 20, 'x'))) << "the page is told to stop sending";
        EXPECT_TRUE(eventually([] { return writers().empty(); }));
        EXPECT_EQ(read(target), "last month's backup");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export-INBOX.mbox"});
        EXPECT_EQ(jobs.state().failed, end == End::Cancelled ? 0u : 1u) << "a cancel is no failure";
    }
}

TEST(SaveWriter, AWriterPutsItsFileInPlaceOnlyWhenItsShellSaysGo) {
    // The writer run by hand: every byte sent and flushed, then its shell
    // goes (its line ends) or says something else than go.
    for (const char* answer : {"", "x"}) {
        SCOPED_TRACE(*answer ? "a wrong word" : "the shell gone");
        test::TempDir dir;
        const fs::path target = dir / "export-INBOX.mbox";
        {
            std::ofstream(target) << "last month's backup";
        }
        int data[2], line[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
        UniqueFd data_ours(data[0]), data_theirs(data[1]), line_ours(line[0]), line_theirs(line[1]);
        SpawnRequest req;
        req.program = PELAGO_SAVE_WRITER;
        auto place = open_save_target(target);
        ASSERT_TRUE(place);
        req.args = {kSaveWriterSwitch, "5", "60000"};
        req.pass_fds = {data_theirs.get(), line_theirs.get(), place->folder.get()};
        auto spawned = spawn_hidden(req);
        ASSERT_TRUE(spawned.child) << spawned.error.message();
        data_theirs.reset();
        line_theirs.reset();
        const std::string name = place->name + std::string(1, '\0');
        ASSERT_EQ(::send(line_ours.get(), name.data(), name.size(), MSG_NOSIGNAL), static_cast<ssize_t>(name.size()));
        ASSERT_EQ(::send(data_ours.get(), "Mail!", 5, MSG_NOSIGNAL), 5);
        std::string said;
        char buf[256];
        while (said.find("s 5\n") == std::string::npos) {
            ssize_t n = ::read(line_ours.get(), buf, sizeof buf);
            ASSERT_GT(n, 0) << said;
            said.append(buf, static_cast<std::size_t>(n));
        }
        if (*answer) ASSERT_EQ(::send(line_ours.get(), answer, 1, MSG_NOSIGNAL), 1);
        else line_ours.reset();
        ASSERT_TRUE(spawned.child->wait());
        EXPECT_EQ(read(target), "last month's backup");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export-INBOX.mbox"});
    }
}

}  // namespace
}  // namespace pelago::platform
