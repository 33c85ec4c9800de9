// Files the pages save (a backup, an attachment, a message). Each save's
// bytes reach its file in a process of its own, the writer (this program
// started again with kSaveWriterSwitch), which the shell watches but never
// waits for: a write stuck in the kernel (a share that stopped answering, a
// dying stick) holds only that process, which is then killed and left to
// finish dying whenever the kernel lets it. The writer puts nothing in the old
// file's place unless the shell, having seen every byte written and flushed,
// says go: a save that fails, stalls, is cut short or cancelled, or whose
// shell is gone, leaves the old file as it was and no new file behind (see
// private_file.hpp). A page's bytes come from the web process through a socket
// the writer reads itself; bytes our own server holds are fetched by the shell
// and handed to the writer the same way. Neither ever crosses the window's
// loop, which only starts a save and later hears its progress and its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "shell/platform/private_file.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

// Why `fd` cannot bring a save's bytes (it is no stream socket), or none.
std::optional<std::string> not_a_stream(int fd);

// How long a save waits for its next bytes from a page, and for its writer
// to say anything, before it gives up.
inline constexpr std::chrono::seconds kStalledAfter{60};

// What a save's writer tells as it goes.
struct SaveWatch {
    std::function<void(std::uint64_t done)> progress;  // now and then, and once at the end of the bytes
    std::function<void()> waiting;                     // its source has been quiet for a while
    BeforeRename before_rename;                        // all written and flushed: go on?
};

// No file name is longer, in bytes (NAME_MAX on every file system Linux has).
inline constexpr std::size_t kFileNameLimit = 255;

// Where a save goes: its folder, held open since the user's choice was
// judged (so the file lands in that very folder, whatever its path names
// later), and the file's name in it.
struct SaveTarget {
    UniqueFd folder;
    std::string name;
};
// The target for the path `file` as it stands now: its folder opened.
std::optional<SaveTarget> open_save_target(const std::filesystem::path& file);

// The writer's work: writes what comes through `source` (`size` bytes, or
// until its end when none is announced) to the file `name` in the folder
// `folder`. Fewer bytes than announced, or none for `stalled_after` (zero:
// no limit), fail the save. What a page writes holds the user's mail, so the
// file is owner-only whatever the umask where the file system keeps modes,
// and one it replaces keeps no wider mode than it had; a file its owner made
// read-only stays as it is, as it would for a write in place. `cancel` stops
// the write before its next chunk. None on success, else the error text.
std::optional<std::string> save_bytes(int folder, const std::string& name, int source,
                                      std::optional<std::uint64_t> size, const SaveWatch& watch,
                                      const std::atomic<bool>& cancel,
                                      std::chrono::milliseconds stalled_after = kStalledAfter);

// The writer process: "<program> --save-writer SIZE|- QUIET_MS" with its
// source as descriptor 3, its line to the shell as descriptor 4 (a stream
// socket: the file's name comes in first, ended by a NUL byte; then its word
// goes out and the shell's go-ahead comes in) and the folder as descriptor
// 5. Nothing of where the file goes is in its arguments, which every user of
// the machine can read. Returns the process's exit status.
inline constexpr const char* kSaveWriterSwitch = "--save-writer";
int run_save_writer(int argc, char** argv);

// Why a save did not end in its file.
struct SaveFailure {
    std::string text;
    bool cancelled = false;  // the user's Cancel, or the run's end
    long status = 0;         // our server's answer, when it refused the bytes
};

struct SaveSettings {
    std::filesystem::path writer;  // the program run with kSaveWriterSwitch
    // A writer that says nothing this long is stuck at its destination.
    std::chrono::milliseconds quiet_limit{kStalledAfter};
    // A page whose bytes stop coming this long has gone.
    std::chrono::milliseconds input_limit{kStalledAfter};
};

// Where a save's bytes come from: a stream socket that brings them as they
// are (a page's), or a producer run on a thread of the save's own that hands
// them over piece by piece (our server's).
struct SaveSource {
    UniqueFd stream;
    std::optional<std::uint64_t> size;  // announced: exactly so many must come
    // `put` hands a piece to the writer, blocking while it is busy; false
    // once it takes no more. `total` is set when the size becomes known.
    // Answers none once every byte was handed over, else why not.
    using Put = std::function<bool(std::string_view piece)>;
    std::function<std::optional<SaveFailure>(const Put& put, std::atomic<std::uint64_t>& total,
                                             const std::atomic<bool>& stop)>
        produce;
};

// The saves in progress. Their callbacks run on the loop (through `post`),
// never on a save's thread.
class SaveJobs {
public:
    using Post = std::function<void(std::function<void()>)>;
    // `total` is 0 while the size is unknown.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using Done = std::function<void(std::optional<SaveFailure> failure)>;
    // Who asked: the calling view and its call's serial; a cancel names it.
    using Key = std::pair<std::string, std::uint64_t>;

    SaveJobs(Post post, SaveSettings settings) : post_(std::move(post)), settings_(std::move(settings)) {}
    ~SaveJobs() { finish(std::chrono::milliseconds(0)); }
    SaveJobs(const SaveJobs&) = delete;
    SaveJobs& operator=(const SaveJobs&) = delete;

    // Called on the loop. `progress` and `done` run on the loop as well.
    void start(Key key, SaveTarget target, SaveSource source, Progress progress, Done done);

    // Cancels the running save `key`: its writer is stopped, its new file
    // goes. False when there is none.
    bool cancel(const Key& key);
    // Cancels every running save.
    void cancel_all();

    // At the end of the run: saves that end within `grace` end as usual;
    // the rest are cancelled. Returns once every save's thread has ended,
    // which never waits for a writer stuck at its destination. Their
    // callbacks are not run.
    void finish(std::chrono::milliseconds grace);

    struct State {
        std::size_t running = 0;  // saves whose thread has not ended yet
        std::uint64_t failed = 0; // saves that ended without their file so far
    };
    State state() const;
    // Whether the run's end has told the saves to stop.
    bool cancelled() const { return cancel_.load(); }

private:
    struct Job {
        Key key;
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
        bool ended = false;
    };
    struct Callbacks {
        Progress progress;
        Done done;
    };
    // The loop's alone: a save's thread only posts functions that hold it,
    // so what the callbacks hold (a page's pending answer) is never touched,
    // nor let go, on a save's thread.
    struct Waiting {
        std::map<std::uint64_t, Callbacks> callbacks;
    };
    // The save's thread: starts the writer, hands it the bytes, watches it.
    std::optional<SaveFailure> run(const SaveTarget& target, SaveSource source,
                                   const std::atomic<bool>& stop,
                                   const std::function<void(std::uint64_t, std::uint64_t)>& told);
    void reap();  // joins the threads that ended; under mutex_

    Post post_;
    SaveSettings settings_;
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
    std::uint64_t next_id_ = 1;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Job> jobs_;        // under mutex_
    bool finishing_ = false;     // under mutex_: nothing more is posted
    std::uint64_t failed_ = 0;   // under mutex_
    std::atomic<bool> cancel_{false};
};

}  // namespace pelago::platform
