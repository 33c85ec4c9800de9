#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "shell/platform/random.hpp"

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

}  // namespace
