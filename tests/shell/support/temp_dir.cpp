/*
 * Creates a unique folder on construction and removes it, with everything in it, on destruction.
 */
#include "tests/shell/support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace pelago::test {

TempDir::TempDir() {
    const char* root = std::getenv("PELAGO_TEST_TMP");
    // An unset or empty PELAGO_TEST_TMP falls back to /tmp.
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/pelago-shell.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace pelago::test
