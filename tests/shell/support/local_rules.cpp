// Prints the content rule list the application gives its views for the
// origins named as arguments, so a test's own web view can hold the same
// list as the window's (tests/servers/webkit_view.py --local-rules).
#include <cstdio>
#include <string>
#include <vector>

#include "shell/context/local_host.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> allowed(argv + 1, argv + argc);
    std::fputs(pelago::context::local_rule_list(allowed).c_str(), stdout);
    return 0;
}
