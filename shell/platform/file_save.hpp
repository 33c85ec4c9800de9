// Files the pages save (a backup, an attachment, a message). The bytes come
// from the web process through a socket of their own, never encoded per
// byte, and are written on a thread of their own as they come, so a save of
// any size never holds the window's loop and the shell never holds the whole
// file: the loop only starts a save and later hears its progress and its
// end. The write replaces the file as a whole (see private_file.hpp): a save
// that fails, is cut short or is cancelled leaves the old file as it was and
// no new file behind.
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
#include <thread>

#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

// Why `fd` cannot bring a save's bytes (it is no stream socket), or none.
std::optional<std::string> not_a_stream(int fd);

// How long a save waits for its next bytes before it gives up: the page
// that sends them has gone or stopped.
inline constexpr std::chrono::seconds kStalledAfter{60};

// Writes the `size` bytes that come through `source` to `target`, a path
// already judged canonical. Fewer bytes than that, or none for
// kStalledAfter, fail the save. What a page writes holds the user's mail, so
// the file is owner-only whatever the umask where the file system keeps
// modes, and one it replaces keeps no wider mode than it had; a file its
// owner made read-only stays as it is, as it would for a write in place.
// `progress` hears the bytes written so far, now and then; `cancel` stops
// the write before its next chunk. None on success, else the error text.
std::optional<std::string> save_bytes(const std::filesystem::path& target, int source, std::uint64_t size,
                                      const std::function<void(std::uint64_t done)>& progress,
                                      const std::atomic<bool>& cancel,
                                      std::chrono::milliseconds stalled_after = kStalledAfter);

// The saves in progress, each on a thread of its own. Its callbacks run on
// the loop (through `post`), never on a save's thread.
class SaveJobs {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using Done = std::function<void(std::optional<std::string> error)>;

    explicit SaveJobs(Post post) : post_(std::move(post)) {}
    ~SaveJobs() { finish(std::chrono::milliseconds(0)); }
    SaveJobs(const SaveJobs&) = delete;
    SaveJobs& operator=(const SaveJobs&) = delete;

    // Called on the loop. `progress` and `done` run on the loop as well.
    void start(std::filesystem::path target, UniqueFd source, std::uint64_t size, Progress progress, Done done);

    // At the end of the run: saves that end within `grace` end as usual;
    // the rest are cancelled (their new files removed). Returns once every
    // save's thread has ended. Their callbacks are not run.
    void finish(std::chrono::milliseconds grace);

    // Saves whose thread has not ended yet.
    std::size_t running() const;
    // Whether the run's end has told the saves to stop.
    bool cancelled() const { return cancel_.load(); }

private:
    struct Job {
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
    void reap();  // joins the threads that ended; under mutex_

    Post post_;
    std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
    std::uint64_t next_id_ = 1;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::list<Job> jobs_;        // under mutex_
    bool finishing_ = false;     // under mutex_: nothing more is posted
    std::atomic<bool> cancel_{false};
};

}  // namespace pelago::platform
