#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

#include "shell/platform/random.hpp"
#include "tests/shell/support/syscall_override.hpp"

namespace {

TEST(Random, FillsEveryByteOfLargeAndEmptyBuffers) {
    // Two 64 KiB draws never come out equal, and a zeroed buffer does not stay zero.
    std::array<std::byte, 65536> a{}, b{};
    pelago::platform::fill_random(a);
    pelago::platform::fill_random(b);
    EXPECT_NE(a, b);
    std::array<std::byte, 65536> zero{};
    EXPECT_NE(a, zero);
    std::span<std::byte> empty;
    EXPECT_NO_THROW(pelago::platform::fill_random(empty));
}

// The kernel hands out at most 3 bytes per call (each byte is its offset in
// the buffer, plus one), and every other call is interrupted first.
std::size_t given = 0;
int calls = 0;
ssize_t short_reads(void* buf, std::size_t len, unsigned int) {
    if (++calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    std::size_t n = len < 3 ? len : 3;
    for (std::size_t i = 0; i < n; ++i) static_cast<unsigned char*>(buf)[i] = static_cast<unsigned char>(++given);
    return static_cast<ssize_t>(n);
}

ssize_t no_entropy(void*, std::size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

TEST(Random, ShortAndInterruptedReadsStillFillEveryByte) {
    pelago::test::SyscallOverride o(&pelago::platform::sys::Calls::getrandom, short_reads);
    given = 0;
    calls = 0;
    std::vector<std::byte> out(16);
    pelago::platform::fill_random(out);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(std::to_integer<int>(out[i]), static_cast<int>(i + 1)) << i;
    EXPECT_EQ(given, 16u) << "no byte asked for twice";
}

TEST(Random, AnErrorOtherThanAnInterruptionThrows) {
    pelago::test::SyscallOverride o(&pelago::platform::sys::Calls::getrandom, no_entropy);
    std::array<std::byte, 4> out{};
    EXPECT_THROW(pelago::platform::fill_random(out), std::system_error);
}

}  // namespace
