// Divisions: the writer's work (save_bytes), the writer process and its word
// to the shell, then SaveJobs, which starts and watches the writers.
//
// The writer's word, one line each: "p N" (N bytes written so far), "w" (its
// source is quiet, it waits), "s N" (all N bytes written and flushed: may it
// go on?), "d" (the file is in place), "e TEXT" (it failed). The shell's
// go-ahead is the one byte 'c'; anything else, or the end of the line, and the
// writer removes its new file and ends.
#include "shell/platform/file_save.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "shell/platform/process.hpp"

namespace pelago::platform {

namespace {

constexpr std::size_t kChunk = 1 << 20;
// Written bytes are sent to the disk in ranges of this size, and the writer
// waits for the range before the last: the progress it tells is the disk's,
// not the page cache's, and the final flush stays short, so a slow stick
// never looks stalled.
constexpr std::uint64_t kFlushRange = 4 << 20;
// The writer tells its progress at most this often, and that it waits for
// its source this often.
constexpr auto kWriterTells = std::chrono::milliseconds(100);
constexpr auto kWaitingTells = std::chrono::milliseconds(500);
// How often a writer waiting for bytes looks whether it was cancelled.
constexpr int kCancelCheckMs = 200;
// The page hears the progress at most this often: a save that ends sooner
// tells none but its end.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);
// How often a save's thread looks at its writer.
constexpr int kWatchMs = 100;

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

// Sends all of `bytes`, a short send continued; never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

std::string seconds_text(std::chrono::milliseconds d) {
    const auto s = std::max<long long>(1, (d.count() + 999) / 1000);
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

std::optional<std::string> not_a_stream(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::string("the bytes did not come as a stream");
    return std::nullopt;
}

// --- the writer's work --------------------------------------------------------

std::optional<SaveTarget> open_save_target(const std::filesystem::path& file) {
    if (!file.has_filename()) return std::nullopt;
    UniqueFd folder(open_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path(".")));
    if (folder.get() < 0) return std::nullopt;
    return SaveTarget{std::move(folder), file.filename().string()};
}

std::optional<std::string> save_bytes(int folder, const std::string& name, int source,
                                      std::optional<std::uint64_t> size, const SaveWatch& watch,
                                      const std::atomic<bool>& cancel, std::chrono::milliseconds stalled_after) {
    unsigned mode = 0600;
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return std::string("not a regular file: ") + name;
        if ((st.st_mode & S_IWUSR) == 0) return std::string(std::strerror(EACCES));
        mode &= st.st_mode;
    } else if (errno != ENOENT) {
        return std::string(std::strerror(errno));
    }
    std::string why;  // said instead of the system's text
    auto fill = [&](int fd) -> std::error_code {
        std::vector<char> chunk(static_cast<std::size_t>(size ? std::min<std::uint64_t>(*size, kChunk) : kChunk));
        auto told = std::chrono::steady_clock::now();
        auto heard = told;
        auto said_waiting = told;
        std::uint64_t done = 0;
        std::uint64_t reported = 0;  // what progress heard last
        std::uint64_t flushing = 0;  // where the range being sent to the disk starts
        std::uint64_t flushed = 0;   // where it ends: the next range starts there
        while (!size || done < *size) {
            if (cancel.load()) return os_error(ECANCELED);
            pollfd p{source, POLLIN, 0};
            int ready = ::poll(&p, 1, kCancelCheckMs);
            if (ready < 0 && errno != EINTR) return os_error(errno);
            if (ready <= 0) {
                const auto now = std::chrono::steady_clock::now();
                if (stalled_after.count() > 0 && now - heard >= stalled_after) {
                    why = "the page stopped sending the file's bytes";
                    return os_error(ETIMEDOUT);
                }
                // Quiet now: what was written so far is told at once.
                if (watch.progress && done != reported) {
                    reported = done;
                    watch.progress(done);
                }
                if (watch.waiting && now - said_waiting >= kWaitingTells) {
                    said_waiting = now;
                    watch.waiting();
                }
                continue;
            }
            const std::size_t want =
                static_cast<std::size_t>(size ? std::min<std::uint64_t>(*size - done, chunk.size()) : chunk.size());
            ssize_t n = ::read(source, chunk.data(), want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return os_error(errno);
            if (n == 0) {
                if (!size) break;  // the end of bytes of no announced size
                why = "the file's bytes ended before their announced size";
                return os_error(EPIPE);
            }
            heard = std::chrono::steady_clock::now();
            said_waiting = heard;
            if (auto e = write_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return e;
            done += static_cast<std::uint64_t>(n);
            if (done - flushed >= kFlushRange) {
                // A file system that cannot (a pipe, some shares) is flushed
                // whole at the end instead.
                if (flushed > flushing)
                    (void)::sync_file_range(fd, static_cast<off_t>(flushing), static_cast<off_t>(flushed - flushing),
                                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                SYNC_FILE_RANGE_WAIT_AFTER);
                (void)::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(done - flushed),
                                        SYNC_FILE_RANGE_WRITE);
                flushing = flushed;
                flushed = done;
            }
            const auto now = std::chrono::steady_clock::now();
            if (watch.progress && now - told >= kWriterTells) {
                told = now;
                reported = done;
                watch.progress(done);
            }
        }
        if (watch.progress) watch.progress(done);
        return {};
    };
    if (auto error = replace_private_file_at(folder, name, fill, mode, ModeRule::WhereKept, watch.before_rename))
        return why.empty() ? error.message() : why;
    return std::nullopt;
}

// --- the writer process -------------------------------------------------------

int run_save_writer(int argc, char** argv) {
    constexpr int source = 3, line = 4, folder = 5;
    if (argc != 4 || std::string_view(argv[1]) != kSaveWriterSwitch) return 2;
    std::optional<std::uint64_t> size;
    if (std::string_view(argv[2]) != "-") {
        size = number(argv[2]);
        if (!size) return 2;
    }
    const auto quiet = number(argv[3]);
    if (!quiet) return 2;
    // The file's name, ended by a NUL byte (no name holds one).
    std::string name;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(line, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || name.size() > kFileNameLimit) return 2;
        if (c == '\0') break;
        name += c;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return 2;
    auto say = [&](const std::string& word) { (void)send_all(line, word + "\n"); };
    std::uint64_t written = 0;
    SaveWatch watch;
    watch.progress = [&](std::uint64_t done) {
        written = done;
        say("p " + std::to_string(done));
    };
    watch.waiting = [&] { say("w"); };
    watch.before_rename = [&]() -> std::error_code {
        say("s " + std::to_string(written));
        char go = 0;
        ssize_t n;
        do {
            n = ::read(line, &go, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 && go == 'c' ? std::error_code() : os_error(ECANCELED);
    };
    const std::atomic<bool> never{false};
    auto error = save_bytes(folder, name, source, size, watch, never, std::chrono::milliseconds(*quiet));
    if (error) {
        std::replace(error->begin(), error->end(), '\n', ' ');
        say("e " + *error);
        return 1;
    }
    say("d");
    return 0;
}

// --- SaveJobs -----------------------------------------------------------------

std::optional<SaveFailure> SaveJobs::run(const SaveTarget& target, SaveSource source,
                                         const std::atomic<bool>& stop,
                                         const std::function<void(std::uint64_t, std::uint64_t)>& told) {
    auto failure = [](std::string text) { return SaveFailure{std::move(text)}; };
    UniqueFd input;   // what the writer reads
    UniqueFd feed;    // a producer's end of it
    if (source.produce) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return failure(std::string("the save could not start: ") + std::strerror(errno));
        input = UniqueFd(ends[0]);
        feed = UniqueFd(ends[1]);
    } else {
        input = std::move(source.stream);
    }
    int line_ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line_ends) != 0)
        return failure(std::string("the save could not start: ") + std::strerror(errno));
    UniqueFd line(line_ends[0]), writer_line(line_ends[1]);

    SpawnRequest req;
    req.program = settings_.writer;
    const auto quiet = source.produce ? std::chrono::milliseconds(0) : settings_.input_limit;
    req.args = {kSaveWriterSwitch, source.size ? std::to_string(*source.size) : "-", std::to_string(quiet.count())};
    req.base_env = std::make_shared<const std::vector<std::string>>();
    req.pass_fds = {input.get(), writer_line.get(), target.folder.get()};
    SpawnOutcome spawned = spawn_hidden(req);
    writer_line.reset();
    if (!spawned.child) return failure("the save could not start: " + describe_os_error(spawned.error));
    ChildProcess writer = std::move(*spawned.child);
    // Where the file goes, through the line rather than the arguments. The
    // line's buffer takes a name whole, so this never waits for the writer.
    if (!send_all(line.get(), target.name + std::string(1, '\0'))) {
        writer.terminate();
        writer.wait();
        return failure("the save stopped before its file was written");
    }
    // A page's stream stays held here: shut down, it tells the page to stop
    // sending even while a stuck writer still holds its end.
    if (source.produce) input.reset();

    std::atomic<std::uint64_t> total{source.size.value_or(0)};
    std::atomic<bool> stop_producer{false};
    std::atomic<bool> produced{false};
    std::optional<SaveFailure> produce_failure;
    std::uint64_t handed = 0;
    std::thread producer;
    if (source.produce) {
        producer = std::thread([&] {
            SaveSource::Put put = [&](std::string_view piece) {
                if (stop_producer.load() || !send_all(feed.get(), piece)) return false;
                handed += piece.size();
                return true;
            };
            produce_failure = source.produce(put, total, stop_producer);
            ::shutdown(feed.get(), SHUT_WR);  // the writer reads the end of the bytes
            produced = true;
        });
    }

    std::optional<SaveFailure> outcome;
    bool in_place = false;
    bool committed = false;  // the go-ahead was given: the file is being put in place
    std::uint64_t written = 0;
    auto last_word = std::chrono::steady_clock::now();
    auto last_told = last_word;
    bool told_any = false;
    std::uint64_t told_written = 0;
    std::string pending;
    for (;;) {
        pollfd p{line.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, kWatchMs);
        const auto now = std::chrono::steady_clock::now();
        bool ended = false;
        if (ready > 0) {
            char buf[4096];
            ssize_t n = ::read(line.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;
            } else {
                pending.append(buf, static_cast<std::size_t>(n));
                last_word = now;
            }
        }
        for (std::size_t eol; !outcome && !in_place && (eol = pending.find('\n')) != std::string::npos;) {
            const std::string word = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (word.starts_with("p ")) {
                written = std::max(written, number(std::string_view(word).substr(2)).value_or(0));
            } else if (word.starts_with("s ")) {
                // Every byte written and flushed: the file takes the old one's
                // place only when they are all the bytes there were.
                if (producer.joinable()) producer.join();
                const auto count = number(std::string_view(word).substr(2));
                const std::uint64_t expected = source.produce ? handed : source.size.value_or(0);
                if (produce_failure) outcome = produce_failure;
                else if (stop.load()) outcome = SaveFailure{"The save was cancelled.", true};
                else if (!count || *count != expected) outcome = failure("the file's bytes ended before their announced size");
                else if (!send_all(line.get(), "c")) outcome = failure("the save stopped before its file was written");
                else committed = true;
            } else if (word == "d") {
                in_place = true;
            } else if (word.starts_with("e ")) {
                outcome = failure(word.substr(2));
            }
        }
        if (in_place || outcome) break;
        // Once the go-ahead was given the file is being put in place: too
        // late to cancel.
        if (!committed && stop.load()) {
            outcome = SaveFailure{"The save was cancelled.", true};
            break;
        }
        if (produced.load() && produce_failure) {
            outcome = produce_failure;
            break;
        }
        if (ended) {
            outcome = failure("the save stopped before its file was written");
            break;
        }
        if (now - last_word >= settings_.quiet_limit) {
            outcome = failure(committed ? "The destination stopped answering while the file was being put in place: "
                                          "it may or may not hold the new file."
                                        : "The destination stopped answering: nothing could be written to it for " +
                                              seconds_text(settings_.quiet_limit) + ".");
            break;
        }
        if (told && now - last_told >= kProgressEvery && (!told_any || written != told_written)) {
            told_any = true;
            told_written = written;
            last_told = now;
            told(written, total.load());
        }
    }
    if (outcome) {
        // Stopped where it stands: a writer stuck in the kernel dies once the
        // kernel lets it go, before it could put anything in place.
        writer.terminate();
        if (input.get() >= 0) ::shutdown(input.get(), SHUT_RDWR);
        if (feed.get() >= 0) ::shutdown(feed.get(), SHUT_RDWR);
    }
    stop_producer = true;
    if (producer.joinable()) producer.join();
    if (writer.has_exited().value_or(false)) {
        writer.wait();
    } else {
        // Reaped whenever it ends; nothing waits for it.
        try {
            std::thread([w = std::move(writer)]() mutable { w.wait(); }).detach();
        } catch (const std::system_error&) {
        }
    }
    return outcome;
}

void SaveJobs::start(Key key, SaveTarget target, SaveSource source, Progress progress, Done done) {
    const std::uint64_t id = next_id_++;
    waiting_->callbacks[id] = Callbacks{std::move(progress), std::move(done)};
    std::lock_guard<std::mutex> lock(mutex_);
    reap();
    jobs_.emplace_back();
    Job& job = jobs_.back();
    job.key = std::move(key);
    if (cancel_.load()) *job.stop = true;
    auto body = [this, &job, id, stop = job.stop, target = std::move(target), source = std::move(source)]() mutable {
        // Posts unless the run is ending; never runs a callback itself.
        auto tell = [&](std::function<void(Waiting&)> what) {
            std::lock_guard<std::mutex> g(mutex_);
            if (!finishing_) post_([waiting = waiting_, what = std::move(what)] { what(*waiting); });
        };
        std::optional<SaveFailure> failure;
        try {
            failure = run(target, std::move(source), *stop, [&](std::uint64_t written, std::uint64_t total) {
                tell([id, written, total](Waiting& w) {
                    auto it = w.callbacks.find(id);
                    if (it != w.callbacks.end() && it->second.progress) it->second.progress(written, total);
                });
            });
        } catch (const std::exception& e) {
            failure = SaveFailure{e.what()};
        }
        tell([id, failure](Waiting& w) {
            auto it = w.callbacks.find(id);
            if (it == w.callbacks.end()) return;
            Done d = std::move(it->second.done);
            w.callbacks.erase(it);
            if (d) d(failure);
        });
        std::lock_guard<std::mutex> g(mutex_);
        if (failure && !failure->cancelled && !cancel_.load()) ++failed_;
        job.ended = true;
        ended_.notify_all();
    };
    try {
        job.thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        jobs_.pop_back();
        Done d = std::move(waiting_->callbacks[id].done);
        waiting_->callbacks.erase(id);
        if (d) d(SaveFailure{std::string("the save could not start: ") + e.what()});
    }
}

bool SaveJobs::cancel(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& j : jobs_) {
        if (j.key == key && !j.ended) {
            *j.stop = true;
            return true;
        }
    }
    return false;
}

void SaveJobs::cancel_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Job& j : jobs_) *j.stop = true;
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

SaveJobs::State SaveJobs::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    State s;
    for (const Job& j : jobs_) s.running += j.ended ? 0 : 1;
    s.failed = failed_;
    return s;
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
    for (Job& j : jobs_) *j.stop = true;
    std::list<Job> jobs = std::move(jobs_);
    jobs_.clear();
    lock.unlock();
    for (Job& j : jobs)
        if (j.thread.joinable()) j.thread.join();
}

}  // namespace pelago::platform
