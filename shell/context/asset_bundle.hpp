// The asset bundle: the web root compiled into the executable, each file
// Brotli-compressed, identical blobs stored once, in a table sorted by path
// for exact-match lookup. Served on the app origin by the rule in serve().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelago::context {

struct BundleEntry {
    const char* path;        // "/" + the path below the web root
    std::size_t offset;      // into the blobs
    std::size_t length;      // compressed
    std::size_t size;        // decompressed
};

class AssetBundle {
public:
    // The bundle compiled into this executable.
    static const AssetBundle& embedded();
    AssetBundle(const BundleEntry* entries, std::size_t count, const unsigned char* blobs,
                std::vector<std::string> script_hashes)
        : entries_(entries), count_(count), blobs_(blobs), script_hashes_(std::move(script_hashes)) {}

    // The file's bytes, decompressed anew on each call; none when the path
    // (exact, case-sensitive, leading slash) has no entry.
    std::optional<std::string> get(std::string_view path) const;

    // The app origin's serving rule: the path, then path + ".html", then
    // path + "/index.html", then "/index.html" itself; an empty path means
    // "index.html". So a path the bundle lacks gets the mail page; only a
    // bundle without "/index.html" answers nothing.
    std::optional<std::pair<std::string, std::string>> serve(std::string_view url_path) const;  // (key, bytes)

    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    std::vector<std::string> paths() const;

private:
    const BundleEntry* entries_;
    std::size_t count_;
    const unsigned char* blobs_;
    std::vector<std::string> script_hashes_;
};

}  // namespace pelago::context
