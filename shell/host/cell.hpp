// Shared cells of the back-end host: a value behind a mutex that remembers a
// holder that ended abnormally (the lock is then "poisoned", as a holder that
// left by an exception may have left the value half-changed) and that checks
// the host's lock order on every acquisition.
//
// Lock order: workerCfg before workerChild before masterKey; serverChild is
// always taken alone. A violation is a programming error and aborts with a
// message naming both locks, so the tests catch it wherever it happens.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace pelago::host {

enum class LockRank : int {
    WorkerCfg = 1,
    WorkerChild = 2,
    MasterKey = 3,
    ServerChild = 100,  // alone: nothing held before, nothing taken while held
};

namespace lock_order {
void acquire(LockRank rank);  // aborts on a violation
void release(LockRank rank) noexcept;
}  // namespace lock_order

template <class T>
class Cell {
public:
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) cell_.poisoned_ = true;
            lock_order::release(cell_.rank_);
        }
        T& operator*() { return cell_.value_; }
        T* operator->() { return &cell_.value_; }
        bool poisoned() const { return cell_.poisoned_; }
        // For a holder that replaces the whole value: the old value no longer
        // matters, so neither does the mark.
        void clear_poison() { cell_.poisoned_ = false; }

    private:
        friend class Cell;
        explicit Guard(Cell& cell) : cell_(cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Cell& cell_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit Cell(LockRank rank) : rank_(rank) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    Guard lock() {
        lock_order::acquire(rank_);
        return Guard(*this);
    }

private:
    LockRank rank_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace pelago::host
