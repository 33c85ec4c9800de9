// getrandom(2) may return fewer bytes than asked (large requests, signals), so
// it is called until the buffer is full.
#include "shell/platform/random.hpp"

#include <cerrno>
#include <system_error>

#include "shell/platform/syscalls.hpp"

namespace pelago::platform {

void fill_random(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = sys::calls().getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace pelago::platform
