// A save's bytes are read from their socket a chunk at a time and written as
// they come, so the shell holds one chunk of them, never the whole file.
#include "shell/platform/file_save.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shell/platform/private_file.hpp"

namespace pelago::platform {

namespace {

constexpr std::size_t kChunk = 1 << 20;
// Progress is told at most this often: a fast save tells none but its end.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);
// How often a save waiting for bytes looks whether it was cancelled.
constexpr int kCancelCheckMs = 200;

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

}  // namespace

std::optional<std::string> not_a_stream(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::string("the bytes did not come as a stream");
    return std::nullopt;
}

std::optional<std::string> save_bytes(const std::filesystem::path& target, int source, std::uint64_t size,
                                      const std::function<void(std::uint64_t done)>& progress,
                                      const std::atomic<bool>& cancel, std::chrono::milliseconds stalled_after) {
    unsigned mode = 0600;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::string("not a regular file: ") + target.string();
        if ((st.st_mode & S_IWUSR) == 0) return std::string(std::strerror(EACCES));
        mode &= st.st_mode;
    } else if (errno != ENOENT) {
        return std::string(std::strerror(errno));
    }
    std::string why;  // said instead of the system's text
    auto fill = [&](int fd) -> std::error_code {
        std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk)));
        auto told = std::chrono::steady_clock::now();
        auto heard = told;
        std::uint64_t done = 0;
        while (done < size) {
            if (cancel.load()) return os_error(ECANCELED);
            pollfd p{source, POLLIN, 0};
            int ready = ::poll(&p, 1, kCancelCheckMs);
            if (ready < 0 && errno != EINTR) return os_error(errno);
            if (ready <= 0) {
                if (std::chrono::steady_clock::now() - heard >= stalled_after) {
                    why = "the page stopped sending the file's bytes";
                    return os_error(ETIMEDOUT);
                }
                continue;
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, chunk.size()));
            ssize_t n = ::read(source, chunk.data(), want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return os_error(errno);
            if (n == 0) {
                why = "the file's bytes ended before their announced size";
                return os_error(EPIPE);
            }
            heard = std::chrono::steady_clock::now();
            if (auto e = write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return e;
            done += static_cast<std::uint64_t>(n);
            if (progress && heard - told >= kProgressEvery) {
                told = heard;
                progress(done);
            }
        }
        return {};
    };
    if (auto error = replace_private_file(target, fill, mode, ModeRule::WhereKept))
        return why.empty() ? error.message() : why;
    return std::nullopt;
}

void SaveJobs::start(std::filesystem::path target, UniqueFd source, std::uint64_t size, Progress progress, Done done) {
    const std::uint64_t id = next_id_++;
    waiting_->callbacks[id] = Callbacks{std::move(progress), std::move(done)};
    std::lock_guard<std::mutex> lock(mutex_);
    reap();
    jobs_.emplace_back();
    Job& job = jobs_.back();
    auto body = [this, &job, id, size, target = std::move(target), source = std::move(source)] {
        // Posts unless the run is ending; never runs a callback itself.
        auto tell = [&](std::function<void(Waiting&)> what) {
            std::lock_guard<std::mutex> g(mutex_);
            if (!finishing_) post_([waiting = waiting_, what = std::move(what)] { what(*waiting); });
        };
        std::optional<std::string> error;
        try {
            error = save_bytes(
                target, source.get(), size,
                [&](std::uint64_t written) {
                    tell([id, written, size](Waiting& w) {
                        auto it = w.callbacks.find(id);
                        if (it != w.callbacks.end() && it->second.progress) it->second.progress(written, size);
                    });
                },
                cancel_);
        } catch (const std::exception& e) {
            error = e.what();
        }
        tell([id, error](Waiting& w) {
            auto it = w.callbacks.find(id);
            if (it == w.callbacks.end()) return;
            Done d = std::move(it->second.done);
            w.callbacks.erase(it);
            if (d) d(error);
        });
        std::lock_guard<std::mutex> g(mutex_);
        job.ended = true;
        ended_.notify_all();
    };
    try {
        job.thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        jobs_.pop_back();
        Done d = std::move(waiting_->callbacks[id].done);
        waiting_->callbacks.erase(id);
        if (d) d(std::string("the save could not start: ") + e.what());
    }
}

void SaveJobs::reap() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->ended) {
            it->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t SaveJobs::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Job& j : jobs_) n += j.ended ? 0 : 1;
    return n;
}

void SaveJobs::finish(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    ended_.wait_for(lock, grace, [&] {
        for (const Job& j : jobs_)
            if (!j.ended) return false;
        return true;
    });
    cancel_ = true;
    std::list<Job> jobs = std::move(jobs_);
    jobs_.clear();
    lock.unlock();
    for (Job& j : jobs)
        if (j.thread.joinable()) j.thread.join();
}

}  // namespace pelago::platform
