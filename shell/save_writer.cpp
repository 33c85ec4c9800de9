// Process entry of the save writer (see platform/file_save.hpp): a small
// program of its own beside `pelago`, so each save's process holds a few
// megabytes instead of the window's libraries.
#include "shell/platform/file_save.hpp"

int main(int argc, char** argv) { return pelago::platform::run_save_writer(argc, argv); }
