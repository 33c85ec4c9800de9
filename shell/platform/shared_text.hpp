// A small text that this process rewrites and the processes it starts read
// whenever they need it: an anonymous memory file (memfd) that exists only as
// open descriptors, handed to each child at spawn. No path names it, so only
// our own processes hold it.
//
// Every process holding it shares one open file, so one file offset and one
// lock: a reader cannot take a lock that keeps a rewrite out, and another
// reader may move the offset between its seek and its read. The file
// therefore holds a record that checks itself,
//     "sha256:" + first 16 hex digits of SHA-256(text) + "\n" + text
// and a reader whose read does not check reads again. A half-done rewrite, a
// read cut short or a tail left of a longer text never checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

class SharedText {
public:
    // None when the system gives no memory file.
    static std::optional<SharedText> create(const char* name);

    // Replaces the whole text; false when it could not be written (the file
    // is then emptied, which never checks: readers see no text).
    bool write(std::string_view text);
    // The text in force; none when the file holds no whole record.
    std::optional<std::string> read() const;
    // The descriptor a child is given (see SpawnRequest).
    int fd() const { return fd_.get(); }

    // The record of `text`, and the text of a whole record (none otherwise).
    static std::string encode(std::string_view text);
    static std::optional<std::string> decode(std::string_view record);

private:
    explicit SharedText(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace pelago::platform
