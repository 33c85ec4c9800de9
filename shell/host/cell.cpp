// The per-thread record of held host locks behind the lock-order check.
#include "shell/host/cell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pelago::host::lock_order {

namespace {

// Ranks this thread holds, in the order taken. Each thread checks only its own locks, so locks
// held by other threads never cause an abort here.
thread_local std::vector<LockRank> held;

const char* name(LockRank r) {
    switch (r) {
        case LockRank::WorkerCfg: return "workerCfg";
        case LockRank::WorkerChild: return "workerChild";
        case LockRank::MasterKey: return "masterKey";
        case LockRank::ServerChild: return "serverChild";
    }
    return "?";
}

[[noreturn]] void violation(LockRank taken, LockRank holding) {
    std::fprintf(stderr, "lock order violation: taking %s while holding %s\n", name(taken), name(holding));
    std::abort();
}

}  // namespace

void acquire(LockRank rank) {
    for (LockRank h : held) {
        // ServerChild clashes with anything, whether it is held or being taken. Other ranks must
        // strictly rise: taking MasterKey (3) while holding WorkerChild (2) passes, but the
        // reverse, or the same rank twice, aborts.
        if (rank == LockRank::ServerChild || h == LockRank::ServerChild ||
            static_cast<int>(h) >= static_cast<int>(rank)) {
            violation(rank, h);
        }
    }
    held.push_back(rank);
}

void release(LockRank rank) noexcept {
    // Searches from the back, so the latest matching entry is erased. A rank that is not held
    // leaves the list unchanged.
    auto it = std::find(held.rbegin(), held.rend(), rank);
    if (it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace pelago::host::lock_order
