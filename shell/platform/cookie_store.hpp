// The window's cookies kept between starts: the mail page's remember cookie
// is what lets a switched-off lock stay off. They go to an SQLite file in the
// data folder that only this user can read, never to a browser's store.
#pragma once

#include <filesystem>

typedef struct _WebKitWebContext WebKitWebContext;

namespace pelago::platform {

// Makes `file` (owner-only, 0600, in an owner-only folder of this user) the
// context's persistent cookie storage. A folder of another user, or a file
// that cannot be made owner-only, keeps the cookies in memory for this run
// only. Answers whether they are kept.
bool keep_cookies(WebKitWebContext* ctx, const std::filesystem::path& file);

// keep_cookies's check: makes `file` an owner-only file of ours (not a link,
// no other name) in an owner-only folder of ours, or answers false. A
// journal beside it that is not ours alone is removed first (false if it
// cannot be).
bool prepare_cookie_file(const std::filesystem::path& file);

}  // namespace pelago::platform
