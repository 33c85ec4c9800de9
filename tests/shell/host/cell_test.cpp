/*
 * Tests Cell's guarded lock and HostState's lock ranking. A guard that is left by an exception
 * marks its cell poisoned, but a later lock() still succeeds, sees the data as it was left and can
 * clear the mark. Taking workerCfg, workerChild, then masterKey is allowed, while each nesting in
 * kViolations aborts with "lock order violation".
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "shell/host/state.hpp"

namespace {

using namespace pelago::host;

TEST(Cell, AHolderLeavingByAnExceptionPoisonsTheLock) {
    Cell<std::optional<std::string>> cell{LockRank::MasterKey};
    // This temporary guard is released at the end of the statement, so the lock() inside the try
    // block does not nest with it.
    EXPECT_FALSE(cell.lock().poisoned());
    try {
        auto g = cell.lock();
        *g = "half-written";
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    auto g = cell.lock();
    EXPECT_TRUE(g.poisoned()) << "a later taker still gets the lock and sees the mark";
    EXPECT_EQ(*g, "half-written");
    g.clear_poison();
    EXPECT_FALSE(g.poisoned());
}

TEST(CellLockOrder, AllowsTheHostOrder) {
    HostState state;
    auto cfg = state.workerCfg.lock();
    auto child = state.workerChild.lock();
    auto key = state.masterKey.lock();
    SUCCEED();
}

struct Nesting {
    const char* name;
    void (*take)(HostState&);
};

// In each entry the second guard is taken while the first is still alive, in an order the ranking
// forbids.
const Nesting kViolations[] = {
    {"masterKey then workerCfg", [](HostState& s) { auto a = s.masterKey.lock(); auto b = s.workerCfg.lock(); }},
    {"workerChild then workerCfg", [](HostState& s) { auto a = s.workerChild.lock(); auto b = s.workerCfg.lock(); }},
    {"masterKey then workerChild", [](HostState& s) { auto a = s.masterKey.lock(); auto b = s.workerChild.lock(); }},
    {"workerCfg then serverChild", [](HostState& s) { auto a = s.workerCfg.lock(); auto b = s.serverChild.lock(); }},
    {"serverChild then masterKey", [](HostState& s) { auto a = s.serverChild.lock(); auto b = s.masterKey.lock(); }},
};

TEST(CellLockOrderDeathTest, AbortsOnEveryOtherNesting) {
    // The "threadsafe" style re-runs the test binary for each death check, so every nesting starts
    // in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& v : kViolations) {
        EXPECT_DEATH(
            {
                HostState s;
                v.take(s);
            },
            "lock order violation")
            << v.name;
    }
}

}  // namespace
