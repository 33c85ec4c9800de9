// Platform operations after admission: file writes inside the write scope
// only, files of our own server fetched with the page's session and of no
// other, addresses opened only for the four schemes, child web views kept.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/context/capabilities.hpp"
#include "shell/platform_ops.hpp"
#include "tests/shell/support/byte_feed.hpp"
#include "tests/shell/support/temp_dir.hpp"

namespace pelago {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RecordingWindow final : public platform::Window {
public:
    std::map<std::string, platform::Rect> children;
    std::map<std::string, bool> visible;
    std::map<std::string, ChildProcess> process;
    std::map<std::string, bool> unloaded;
    std::string label() const override { return "main"; }
    void close() override {}
    void close_for_session_end() override {}
    void minimize() override {}
    void toggle_maximize() override {}
    bool is_maximized() const override { return false; }
    void start_dragging() override {}
    std::optional<platform::MonitorInfo> current_monitor() override { return std::nullopt; }
    bool set_inner_size(double, double) override { return true; }
    bool center() override { return true; }
    void show() override {}
    std::optional<std::string> create_child(const std::string& label, const std::string&, const platform::Rect& r,
                                            ChildProcess p) override {
        if (children.count(label)) return "exists";
        children[label] = r;
        process[label] = p;
        return std::nullopt;
    }
    bool set_child_bounds(const std::string& label, const platform::Rect& r) override {
        if (!children.count(label)) return false;
        children[label] = r;
        return true;
    }
    bool set_child_visible(const std::string& label, bool v) override {
        if (!children.count(label)) return false;
        visible[label] = v;
        unloaded[label] = unloaded[label] && !v;
        return true;
    }
    bool unload_child(const std::string& label) override {
        if (!children.count(label)) return false;
        visible[label] = false;
        unloaded[label] = true;
        return true;
    }
    void popup_menu(const std::string&, const std::vector<platform::MenuEntry>&,
                    std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    void capture_view(const std::string&, const platform::Rect&, CaptureDone done) override {
        done(std::nullopt, "no view in this test");
    }
    std::string cookies;                         // what the pages' cookie store holds for any address
    std::vector<std::string> cookies_asked_for;  // the addresses asked
    void cookie_header(const std::string& url, std::function<void(std::string)> done) override {
        cookies_asked_for.push_back(url);
        done(cookies);
    }
    std::optional<std::string> chosen;  // what the user picks in the save dialog
    bool press_save = false;            // else: the user presses Save on what the dialog proposes
    std::string dialog_folder, dialog_suggested;
    void save_dialog(const std::string&, const std::string& suggested, const std::string& folder,
                     std::function<void(std::optional<std::string>)> done) override {
        dialog_folder = folder;
        dialog_suggested = suggested;
        if (!press_save) return done(chosen);
        // As the toolkit's dialog: an absolute suggestion names its own folder.
        fs::path proposed(suggested);
        done((proposed.is_absolute() ? proposed : fs::path(folder) / proposed).string());
    }
};

struct Result {
    bool ok = false;
    json value;
};

struct Ops {
    std::string own_origin = "http://127.0.0.1:8484";
    bool server_up = true;
    test::TempDir dir;
    std::vector<std::string> opened;
    RecordingWindow window;
    context::CapabilityData caps{context::Config{}};
    // What the operations post to the loop; run by call() on this thread.
    std::mutex posted_mutex;
    std::condition_variable posted_cv;
    std::deque<std::function<void()>> posted;
    PlatformOps ops{services()};

    OpsServices services() {
        OpsServices s{
            [this](const std::string& url) -> std::optional<std::string> {
                opened.push_back(url);
                return std::nullopt;
            },
            [this] { return std::vector<fs::path>{dir / "Downloads", dir / "Pictures"}; },
            [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; }};
        s.own_origin = own_origin;
        s.saves.writer = PELAGO_SAVE_WRITER;
        s.own_server_up = [this] { return server_up; };
        s.post = [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> g(posted_mutex);
            posted.push_back(std::move(fn));
            posted_cv.notify_all();
        };
        return s;
    }

    explicit Ops(std::string origin = "http://127.0.0.1:8484") : own_origin(std::move(origin)) {
        fs::create_directories(dir / "Downloads");
        fs::create_directories(dir / "Pictures");
        fs::create_directories(dir / "data");
        fs::create_symlink(dir / "data", dir / "Downloads" / "out");
    }

    // The save dialog answers `path`, as if the user chose it.
    Result save_as(const fs::path& path) {
        window.chosen = path.string();
        Result r = call("plugin:dialog|save", {{"options", {{"defaultPath", path.filename().string()}}}});
        window.chosen.reset();
        return r;
    }

    // The answer, once given: a write's comes in a later turn of the loop.
    Result call(const std::string& command, const json& args, CallBytes bytes = {}) {
        auto entries = caps.admit(command, context::Caller{"main", "pelago-content", "http://127.0.0.1:8484/", true});
        EXPECT_TRUE(entries) << command;
        Result r;
        bool answered = false;
        ops.handle(command, args, window, "pelago-content", entries.value_or(std::vector<context::CapabilityEntry>{}),
                   [&](bool ok, const json& v) {
                       r.ok = ok;
                       r.value = v;
                       answered = true;
                   },
                   std::move(bytes));
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!answered) {
            std::unique_lock<std::mutex> g(posted_mutex);
            if (!posted_cv.wait_until(g, until, [&] { return !posted.empty(); })) {
                ADD_FAILURE() << command << " was never answered";
                break;
            }
            auto fn = std::move(posted.front());
            posted.pop_front();
            g.unlock();
            fn();
        }
        return r;
    }

    Result write(const fs::path& path, const std::string& bytes) {
        test::ByteFeed feed(bytes);
        return call("plugin:fs|write_file", {{"path", path.string()}}, CallBytes{feed.take(), bytes.size(), nullptr});
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlatformOps, WriteFileStaysInsideTheUserFolders) {
    Ops o;
    const std::string bytes("hi\0\xff", 4);
    const std::pair<fs::path, bool> cases[] = {
        {o.dir / "Downloads" / "mail.mbox", true},
        {o.dir / "Pictures" / "image.png", true},
        {o.dir / "Downloads" / ".." / "data" / "x", false},
        {o.dir / "Downloads" / "out" / "x", false},
        {o.dir / "data" / "x", false},
    };
    for (const auto& [path, ok] : cases) {
        // A place the write would refuse is refused as the dialog closes, before any byte is sent.
        Result chosen = o.save_as(path);
        EXPECT_EQ(chosen.ok, ok) << path << " " << chosen.value.dump();
        if (!ok) EXPECT_EQ(chosen.value, json("forbidden path: " + path.string()));
        Result r = o.write(path, bytes);
        EXPECT_EQ(r.ok, ok) << path << " " << r.value.dump();
        if (!ok) EXPECT_EQ(r.value, json("forbidden path: " + path.string()));
        EXPECT_EQ(fs::exists(path), ok) << path;
        if (ok) EXPECT_EQ(read(path), bytes);
    }
    EXPECT_TRUE(fs::is_empty(o.dir / "data"));
    // The bytes come only as bytes: neither numbers nor text stand in for them.
    const fs::path y = o.dir / "Downloads" / "y";
    o.save_as(y);
    for (const json& contents : {json("text"), json::array({120})}) {
        Result bad = o.call("plugin:fs|write_file", {{"path", y.string()}, {"contents", contents}});
        EXPECT_FALSE(bad.ok);
    }
    EXPECT_FALSE(fs::exists(y));
    EXPECT_TRUE(o.write(y, "bytes").ok) << "the refusals used up no confirmation";
}

TEST(PlatformOps, AFileIsWrittenOnlyWhereTheUserConfirmedASaveAndOnce) {
    Ops o;
    const fs::path mine = o.dir / "Downloads" / "thesis.pdf";
    {
        std::ofstream(mine) << "the user's own file";
    }
    // Never chosen: the page cannot replace it.
    EXPECT_FALSE(o.write(mine, "x").ok);
    // A cancelled dialog confirms nothing.
    o.call("plugin:dialog|save", {{"options", {{"defaultPath", "thesis.pdf"}}}});
    EXPECT_FALSE(o.write(mine, "x").ok);
    EXPECT_EQ(read(mine), "the user's own file");
    // Chosen (the dialog asked before replacing it): written once, then no more.
    EXPECT_EQ(o.save_as(mine).value, json(mine.string()));
    EXPECT_TRUE(o.write(mine, "x").ok);
    EXPECT_EQ(read(mine), "x");
    EXPECT_FALSE(o.write(o.dir / "Downloads" / "." / "thesis.pdf", "y").ok);
    EXPECT_EQ(read(mine), "x");
}

TEST(PlatformOps, AWrittenFileIsOwnerOnlyAndAReplacedOneNeverWider) {
    // (the file's mode before, or none; the umask; its mode after, or none
    // when a file its owner made read-only is left as it was)
    struct Case {
        int before;
        mode_t umask;
        int after;
    };
    const Case cases[] = {
        {-1, 022, 0600},   {-1, 0, 0600},     {-1, 077, 0600},   {-1, 0277, 0600}, {0644, 022, 0600},
        {0666, 0, 0600},   {0640, 022, 0600}, {0600, 022, 0600}, {0200, 022, 0200}, {0444, 022, -1},
    };
    for (const Case& c : cases) {
        Ops o;
        const fs::path backup = o.dir / "Downloads" / "export-INBOX.mbox";
        int reader = -1;
        if (c.before >= 0) {
            std::ofstream(backup) << "last month's backup";
            ASSERT_EQ(::chmod(backup.c_str(), static_cast<mode_t>(c.before)), 0);
            // Another program that opened the old file keeps reading the old file.
            reader = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        o.save_as(backup);
        const mode_t old_mask = ::umask(c.umask);
        Result r = o.write(backup, "Mail");
        ::umask(old_mask);
        SCOPED_TRACE("before " + std::to_string(c.before) + " umask " + std::to_string(c.umask));
        EXPECT_EQ(r.ok, c.after >= 0) << r.value.dump();
        EXPECT_EQ(read(backup), c.after >= 0 ? "Mail" : "last month's backup");
        struct stat st{};
        ASSERT_EQ(::stat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.after >= 0 ? c.after : c.before));
        if (reader >= 0) {
            char old[64] = {};
            EXPECT_EQ(std::string(old, static_cast<std::size_t>(::pread(reader, old, sizeof old, 0))), "last month's backup");
            ::close(reader);
        }
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(o.dir / "Downloads")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"export-INBOX.mbox", "out"})) << "nothing left beside it";
    }
}

// Stands in for our own server on a loopback port: answers every request
// with `reply` and keeps each request's head.
class OwnServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    explicit OwnServer(Reply reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        origin_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~OwnServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    const std::string& origin() const { return origin_; }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> g(m_);
        return heads_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(m_);
                heads_.push_back(head);
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " X\r\nContent-Length: " +
                              std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n" + reply_.body;
            for (std::size_t done = 0; done < out.size();) {
                ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    Reply reply_;
    int listener_ = -1;
    std::string origin_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> heads_;
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

TEST(PlatformOps, AFileOfOurServerGoesFromItToTheFileWithThePagesSession) {
    const std::string backup = pattern((3 << 20) + 7);
    OwnServer server({200, backup});
    Ops o(server.origin());
    o.window.cookies = "PHPSESSID=abc123; pelago_remember=xyz";
    const fs::path path = o.dir / "Downloads" / "export-INBOX.mbox";
    {
        std::ofstream(path) << "last month's backup";
    }
    const std::string url = server.origin() + "/api/mail.php?action=export_mbox&folder=INBOX&account_id=1";
    o.save_as(path);
    Result r = o.call("plugin:fs|write_file", {{"path", path.string()}, {"url", url}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(read(path) == backup);
    EXPECT_EQ(o.window.cookies_asked_for, std::vector<std::string>{url});
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET /api/mail.php?action=export_mbox&folder=INBOX&account_id=1 HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nCookie: PHPSESSID=abc123; pelago_remember=xyz\r\n"), std::string::npos) << heads[0];

    // The server's refusal is said with its own words and status, and
    // changes nothing.
    OwnServer refusing({404, R"({"success":false,"error":"Message not found."})"});
    Ops p(refusing.origin());
    const fs::path kept = p.dir / "Downloads" / "photo.jpg";
    {
        std::ofstream(kept) << "the user's photo";
    }
    p.save_as(kept);
    Result refused = p.call("plugin:fs|write_file", {{"path", kept.string()}, {"url", refusing.origin() + "/api/attachment.php?uid=1"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, (json{{"message", "Message not found."}, {"status", 404}}));
    EXPECT_EQ(read(kept), "the user's photo");
    EXPECT_EQ(std::distance(fs::directory_iterator(p.dir / "Downloads"), fs::directory_iterator()), 2) << "nothing left beside it";
}

TEST(PlatformOps, OnlyFilesOfOurOwnServersApiAreFetched) {
    OwnServer server({200, "bytes"});
    OwnServer other({200, "other bytes"});
    const std::string own = server.origin();
    const std::string port = own.substr(own.rfind(':'));
    const std::string urls[] = {
        other.origin() + "/api/mail.php?action=export_mbox",
        "http://localhost" + port + "/api/mail.php",
        "https://127.0.0.1" + port + "/api/mail.php",
        own + "/index.html",
        own + "/api/../data/key",
        own + "/api/%2e%2e/data/key",
        "http://user:secret@127.0.0.1" + port + "/api/mail.php",
        own + "/api/mail.php?x= y",
        "javascript:alert(1)",
        "/api/mail.php",
    };
    Ops o(own);
    const fs::path path = o.dir / "Downloads" / "x.mbox";
    o.save_as(path);
    for (const std::string& url : urls) {
        Result r = o.call("plugin:fs|write_file", {{"path", path.string()}, {"url", url}});
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.value, json("not saved: only files of Pelago Mail's own service are fetched")) << url;
    }
    // Nor any while our server does not hold its port.
    o.server_up = false;
    Result down = o.call("plugin:fs|write_file", {{"path", path.string()}, {"url", own + "/api/mail.php"}});
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(server.heads().empty() && other.heads().empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(o.window.cookies_asked_for.empty()) << "no cookie was handed out";
}

TEST(PlatformOps, TheSaveDialogProposesOnlyAPlaceTheWriteAccepts) {
    // The user folders are Downloads and Pictures; a case removes some of them
    // before the dialog opens, and the user presses Save on what it proposes.
    // "HOME/" stands for the folder that holds them.
    struct Case {
        std::vector<const char*> missing;
        std::string suggested;
        const char* folder;    // where the dialog opens
        std::string proposed;  // the suggestion handed to it
        const char* saved_in;
    };
    test::TempDir other;
    const fs::path outside = other.path() / "report.pdf";
    const Case cases[] = {
        {{}, "report.pdf", "Downloads", "report.pdf", "Downloads"},
        {{"Downloads"}, "report.pdf", "Pictures", "report.pdf", "Pictures"},
        {{"Downloads", "Pictures"}, "report.pdf", "Downloads", "report.pdf", "Downloads"},
        {{}, outside.string(), "Downloads", "report.pdf", "Downloads"},
        {{"Downloads"}, "/report.pdf", "Pictures", "report.pdf", "Pictures"},
        {{}, "HOME/Pictures/report.pdf", "Downloads", "HOME/Pictures/report.pdf", "Pictures"},
    };
    for (const Case& c : cases) {
        Ops o;
        auto at_home = [&](std::string text) {
            return text.rfind("HOME/", 0) == 0 ? (o.dir / text.substr(5)).string() : text;
        };
        for (const char* d : c.missing) fs::remove_all(o.dir / d);
        o.window.press_save = true;
        Result picked = o.call("plugin:dialog|save", {{"options", {{"defaultPath", at_home(c.suggested)}}}});
        EXPECT_EQ(o.window.dialog_folder, (o.dir / c.folder).string()) << c.suggested;
        EXPECT_EQ(o.window.dialog_suggested, at_home(c.proposed)) << c.suggested;
        ASSERT_TRUE(picked.ok && picked.value.is_string()) << picked.value.dump();
        const fs::path path = picked.value.get<std::string>();
        Result written = o.write(path, "x");
        EXPECT_TRUE(written.ok) << path << " " << written.value.dump();
        EXPECT_EQ(read(o.dir / c.saved_in / "report.pdf"), "x") << c.suggested;
    }
    EXPECT_FALSE(fs::exists(outside));
}

TEST(PlatformOps, ANameLongerThanAFileNameCanBeIsRefusedAsTheDialogClosesSayingSo) {
    // 255 bytes is the longest name, and is written; one more (in letters of
    // two bytes too) is refused at once, in words.
    const std::string two_bytes = "\xC3\xA9";
    const std::pair<std::string, bool> cases[] = {
        {std::string(251, 'a') + ".pdf", true},
        {std::string(252, 'a') + ".pdf", false},
        {[&] { std::string n; for (int i = 0; i < 126; ++i) n += two_bytes; return n + ".pdf"; }(), false},
    };
    for (const auto& [name, ok] : cases) {
        Ops o;
        o.window.press_save = true;
        Result picked = o.call("plugin:dialog|save", {{"options", {{"defaultPath", name}}}});
        EXPECT_EQ(picked.ok, ok) << name.size() << " " << picked.value.dump();
        if (ok) {
            EXPECT_TRUE(o.write(picked.value.get<std::string>(), "x").ok);
            EXPECT_EQ(read(o.dir / "Downloads" / name), "x");
        } else {
            EXPECT_NE(picked.value.dump().find("name is longer than a name can be (255 bytes)"), std::string::npos)
                << picked.value.dump();
        }
    }
}

TEST(PlatformOps, OpenerHandsOnlyTheFourSchemesToTheSystem) {
    Ops o;
    for (const char* url : {"https://example.com/a", "mailto:a@example.com", "file:///etc/passwd", "ftp://x/",
                            "javascript:alert(1)"}) {
        Result r = o.call("plugin:opener|open_url", {{"url", url}});
        EXPECT_EQ(r.ok, context::url_open_allowed(url)) << url;
    }
    EXPECT_EQ(o.opened, (std::vector<std::string>{"https://example.com/a", "mailto:a@example.com"}));
}

TEST(PlatformOps, ChildWebViewsAreCreatedPlacedShownAndHidden) {
    Ops o;
    EXPECT_TRUE(o.call("plugin:webview|create_webview",
                       {{"label", "pelago-content"}, {"url", "http://127.0.0.1:8484/"}, {"x", 0}, {"y", 38},
                        {"width", 1320}, {"height", 802}}).ok);
    EXPECT_FALSE(o.call("plugin:webview|create_webview",
                        {{"label", "pelago-content"}, {"url", "x"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}).ok);
    EXPECT_TRUE(o.call("plugin:webview|set_webview_size", {{"label", "pelago-content"}, {"width", 1900}, {"height", 1042}}).ok);
    EXPECT_TRUE(o.call("plugin:webview|set_webview_position", {{"label", "pelago-content"}, {"x", 0}, {"y", 38}}).ok);
    const platform::Rect& r = o.window.children["pelago-content"];
    EXPECT_EQ((std::vector<double>{r.x, r.y, r.width, r.height}), (std::vector<double>{0, 38, 1900, 1042}));
    EXPECT_TRUE(o.call("plugin:webview|webview_hide", {{"label", "pelago-content"}}).ok);
    EXPECT_FALSE(o.window.visible["pelago-content"]);
    EXPECT_FALSE(o.call("plugin:webview|webview_show", {{"label", "nobody"}}).ok);
    Result missing = o.call("plugin:webview|set_webview_size", {{"label", "pelago-content"}, {"width", "wide"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("width"), std::string::npos);
}

TEST(PlatformOps, OnlyOurOwnOriginsPagesShareTheWindowsWebProcess) {
    Ops o;
    using P = platform::Window::ChildProcess;
    const std::pair<const char*, P> cases[] = {
        {"http://127.0.0.1:8484/", P::Shared},
        {"http://127.0.0.1:8484/ai-integration.html", P::Shared},
        {"http://127.0.0.1:8485/", P::Own},
        {"http://localhost:8484/", P::Own},
        {"https://127.0.0.1:8484/", P::Own},
        {"https://sibling.example/app", P::Own},
        {"not an address", P::Own},
    };
    int n = 0;
    for (const auto& [url, expected] : cases) {
        std::string label = "view-" + std::to_string(n++);
        EXPECT_TRUE(o.call("plugin:webview|create_webview",
                           {{"label", label}, {"url", url}, {"x", 0}, {"y", 38}, {"width", 10}, {"height", 10}}).ok);
        EXPECT_EQ(o.window.process[label], expected) << url;
    }
    // A transient view of ours (unloaded whenever hidden) has a process that ends with it.
    EXPECT_TRUE(o.call("plugin:webview|create_webview", {{"label", "ai-content"},
                                                         {"url", "http://127.0.0.1:8484/ai-integration.html"},
                                                         {"transient", true},
                                                         {"x", 0},
                                                         {"y", 38},
                                                         {"width", 10},
                                                         {"height", 10}}).ok);
    EXPECT_EQ(o.window.process["ai-content"], P::Own);
}

TEST(PlatformOps, AHiddenViewIsUnloadedOnlyWhenAsked) {
    Ops o;
    EXPECT_TRUE(o.call("plugin:webview|create_webview",
                       {{"label", "ai-content"}, {"url", "http://127.0.0.1:8484/ai-integration.html"}, {"x", 0},
                        {"y", 38}, {"width", 10}, {"height", 10}}).ok);
    EXPECT_TRUE(o.call("plugin:webview|webview_hide", {{"label", "ai-content"}, {"unload", false}}).ok);
    EXPECT_FALSE(o.window.unloaded["ai-content"]);
    EXPECT_TRUE(o.call("plugin:webview|webview_hide", {{"label", "ai-content"}, {"unload", "yes"}}).ok);
    EXPECT_FALSE(o.window.unloaded["ai-content"]);
    EXPECT_TRUE(o.call("plugin:webview|webview_hide", {{"label", "ai-content"}, {"unload", true}}).ok);
    EXPECT_TRUE(o.window.unloaded["ai-content"]);
    EXPECT_FALSE(o.window.visible["ai-content"]);
    EXPECT_TRUE(o.call("plugin:webview|webview_show", {{"label", "ai-content"}, {"unload", true}}).ok);
    EXPECT_TRUE(o.window.visible["ai-content"]);
    EXPECT_FALSE(o.call("plugin:webview|webview_hide", {{"label", "nobody"}, {"unload", true}}).ok);
}

}  // namespace
}  // namespace pelago
