#include "shell/platform/cookie_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>

#include "shell/platform/app_data.hpp"
#include "shell/platform/unique_fd.hpp"

namespace pelago::platform {

namespace {

// SQLite writes the store's pages into a journal it finds beside the store,
// and rolls one it finds into it. A journal the data folder's rule refuses
// was planted while the folder was open to others: its name goes (what it
// names stays as it is). The folder is ours alone by now, so no one swaps it back.
bool drop_foreign_journal(const std::filesystem::path& journal) {
    const EntryVerdict verdict = judge_entry(journal, EntryKind::File);
    if (verdict.used() || verdict.why == EntryVerdict::Why::Missing) return true;
    return ::unlink(journal.c_str()) == 0;
}

}  // namespace

// The engine opens the file with the process's umask; SQLite gives its
// journal the file's own mode. So the file is made, owner-only, before the
// engine sees it, and checked as opened by the data folder's rule.
bool prepare_cookie_file(const std::filesystem::path& file) {
    const auto dir = file.parent_path();
    if (file.empty() || !create_private_dirs(dir) || !judge_entry(dir, EntryKind::Folder).used()) return false;
    auto journal = file;
    journal += "-journal";
    if (!drop_foreign_journal(journal)) return false;
    UniqueFd fd(open_own_private_file(file, O_RDWR | O_CREAT));
    return fd.get() >= 0;
}

// The engine takes the file's path as UTF-8 text and silently keeps nothing
// for one that is not; its folder is named to it by a name that is.
bool keep_cookies(WebKitWebContext* ctx, const std::filesystem::path& file) {
    if (!prepare_cookie_file(file)) return false;
    const auto folder = text_name_of_folder(file.parent_path());
    if (!folder) return false;
    const std::string named = *folder + "/" + file.filename().native();
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(ctx));
    webkit_cookie_manager_set_persistent_storage(cookies, named.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return true;
}

}  // namespace pelago::platform
