// Swaps one entry of the platform layer's system-call table for the life of
// the object, then puts the system's call back.
#pragma once

#include "shell/platform/syscalls.hpp"

namespace pelago::test {

template <class Fn>
class SyscallOverride {
public:
    SyscallOverride(Fn platform::sys::Calls::*entry, Fn replacement)
        : entry_(entry), saved_(platform::sys::calls().*entry) {
        platform::sys::calls().*entry_ = replacement;
    }
    ~SyscallOverride() { platform::sys::calls().*entry_ = saved_; }
    SyscallOverride(const SyscallOverride&) = delete;
    SyscallOverride& operator=(const SyscallOverride&) = delete;

private:
    Fn platform::sys::Calls::*entry_;
    Fn saved_;
};

}  // namespace pelago::test
