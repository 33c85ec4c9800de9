// Build-time application context: the application identifier. The host uses
// it only to name the per-user data folder and its key-protection entries.
// The value comes from the build configuration (CMake PELAGO_IDENTIFIER).
#pragma once

#include <string_view>

#ifndef PELAGO_IDENTIFIER
#define PELAGO_IDENTIFIER "com.pelago.mail"
#endif

namespace pelago::context {

inline constexpr std::string_view identifier = PELAGO_IDENTIFIER;

}  // namespace pelago::context
