// Secure random bytes from the kernel (stands for the Windows ProcessPrng).
#pragma once

#include <cstddef>
#include <span>

namespace pelago::platform {

// Fills every byte of `out` from getrandom(2). Never returns with bytes left
// unfilled: an error other than an interrupted call throws std::system_error.
void fill_random(std::span<std::byte> out);

}  // namespace pelago::platform
