// A backtrace of the calling thread as text, one frame per line.
#pragma once

#include <string>

namespace pelago::platform {

std::string capture_stack_trace();

}  // namespace pelago::platform
