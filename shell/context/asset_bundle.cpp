/*
 * Reads files out of the bundle that is compiled into the executable. embedded() wraps the
 * linked-in tables in one static instance, built on first use. get() finds an entry by binary
 * search over the sorted path table and Brotli-decompresses its blob. serve() turns a URL path
 * into a short list of candidate keys and tries each one through get().
 */
#include "shell/context/asset_bundle.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace pelago::context {

extern const BundleEntry bundle_entries[];
extern const std::size_t bundle_entry_count;
extern const char* const bundle_script_hashes[];
extern const std::size_t bundle_script_hash_count;
extern const unsigned char* const bundle_blobs;

const AssetBundle& AssetBundle::embedded() {
    static const AssetBundle b(bundle_entries, bundle_entry_count, bundle_blobs,
                               std::vector<std::string>(bundle_script_hashes,
                                                        bundle_script_hashes + bundle_script_hash_count));
    return b;
}

std::optional<std::string> AssetBundle::get(std::string_view path) const {
    const BundleEntry* end = entries_ + count_;
    // lower_bound is correct only if the entry table is sorted by byte-wise path order; with an
    // unsorted table, paths that are present can be reported missing.
    const BundleEntry* it = std::lower_bound(entries_, end, path, [](const BundleEntry& e, std::string_view p) {
        return std::string_view(e.path) < p;
    });
    if (it == end || std::string_view(it->path) != path) return std::nullopt;
    // The buffer is sized to the recorded decompressed size. A blob that decodes to more fails
    // inside the decoder, and one that decodes to less fails the size check, so a corrupt entry
    // reads as absent.
    std::string out(it->size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(it->length, blobs_ + it->offset, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != it->size)
        return std::nullopt;
    return out;
}

std::optional<std::pair<std::string, std::string>> AssetBundle::serve(std::string_view url_path) const {
    std::string path(url_path);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    // Example: "docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". For
    // "docs/" the third candidate is also "/docs/index.html", since the slash is not doubled.
    const std::string index = path.back() == '/' ? path + "index.html" : path + "/index.html";
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + index, std::string("/index.html")}) {
        if (auto bytes = get(key)) return std::make_pair(key, std::move(*bytes));
    }
    return std::nullopt;
}

std::vector<std::string> AssetBundle::paths() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count_; ++i) out.emplace_back(entries_[i].path);
    return out;
}

}  // namespace pelago::context
