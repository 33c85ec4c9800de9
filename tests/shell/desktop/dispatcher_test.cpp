// The twelve commands: parameters obtained in order, exactly one answer, texts
// unchanged, unknown names declined without an answer.
#include <gtest/gtest.h>

#include <vector>

#include "shell/dispatcher.hpp"
#include "shell/report/reporter.hpp"

namespace pelago {
namespace {

using nlohmann::json;

class FakeWindow final : public platform::Window {
public:
    std::vector<std::string> calls;
    bool maximized = false;
    std::string label() const override { return "main"; }
    void close() override { calls.push_back("close"); }
    void close_for_session_end() override { calls.push_back("close_for_session_end"); }
    void minimize() override { calls.push_back("minimize"); }
    // Toggling flips `maximized`, so is_window_maximized reports the effect of earlier toggles.
    void toggle_maximize() override {
        calls.push_back("toggle");
        maximized = !maximized;
    }
    bool is_maximized() const override { return maximized; }
    void start_dragging() override {}
    std::optional<platform::MonitorInfo> current_monitor() override { return std::nullopt; }
    bool set_inner_size(double, double) override { return true; }
    bool center() override { return true; }
    void show() override {}
    std::optional<std::string> create_child(const std::string&, const std::string&, const platform::Rect&,
                                            ChildProcess) override {
        return std::nullopt;
    }
    bool set_child_bounds(const std::string&, const platform::Rect&) override { return true; }
    bool set_child_visible(const std::string&, bool) override { return true; }
    bool unload_child(const std::string&) override { return true; }
    // The menu and save dialog call their callbacks at once with no choice, so no answer waits on
    // them.
    void popup_menu(const std::string&, const std::vector<platform::MenuEntry>&,
                    std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    void save_dialog(const std::string&, const std::string&, const std::string&,
                     std::function<void(std::optional<std::string>)> done) override {
        done(std::nullopt);
    }
    // The pixels asked for: the view and area, answered by `picture` (none: `why`).
    std::vector<std::pair<std::string, platform::Rect>> captures;
    // The bytes any capture returns. Resetting this makes capture_view fail with the fixed text
    // below.
    std::optional<std::string> picture = std::string("\x89PNG\x01\xff", 6);
    // Records which view and area were asked for, then answers synchronously: with the picture and
    // an empty error text, or with nothing and a reason.
    void capture_view(const std::string& view, const platform::Rect& area, CaptureDone done) override {
        captures.emplace_back(view, area);
        if (picture) done(picture, "");
        else done(std::nullopt, "the view could not be captured: gone");
    }
};

// Returns `fail` without recording anything when it is set. Otherwise it records the title and
// body, and the returned nullopt means the notification was shown.
class FakeNotifier final : public Notifier {
public:
    std::vector<std::pair<std::string, std::string>> shown;
    std::optional<std::string> fail;
    std::optional<std::string> show(const std::string& t, const std::string& b) override {
        if (fail) return fail;
        shown.emplace_back(t, b);
        return std::nullopt;
    }
};

// Page reports go to a closed loopback port; their threads end before the test does.
class ReportThreads : public ::testing::Environment {
public:
    // Points page reports at port 9 on loopback before any test runs.
    void SetUp() override { report::set_receiver({"https://127.0.0.1:9/error-report.php", "token"}); }
    // After the last test, waits up to 20 seconds for report threads to end, and fails if any are
    // still running.
    void TearDown() override { EXPECT_TRUE(report::wait_for_report_threads(std::chrono::seconds(20))); }
};
// Registering the environment globally makes gtest run SetUp before the first test and TearDown
// after the last; gtest owns the object.
const auto* const report_threads = ::testing::AddGlobalTestEnvironment(new ReportThreads);

// `count` counts how many times the reply callback ran, so a missing or doubled answer shows up.
struct Answer {
    int count = 0;
    bool ok = false;
    json value;
};

struct Harness {
    FakeWindow window;
    FakeNotifier notifier;
    std::vector<platform::Theme> themes;  // kept, in order
    std::optional<std::string> theme_fails;
    // All three states share this host, so a key stored through set_master_key is visible in
    // host->masterKey.
    std::shared_ptr<host::HostState> host = std::make_shared<host::HostState>();
    StateRegistry states;
    Harness() {
        states.manage(std::make_shared<MasterKeyState>(MasterKeyState{host}));
        states.manage(std::make_shared<WorkerCfgState>(WorkerCfgState{host}));
        states.manage(std::make_shared<WorkerChildState>(WorkerChildState{host}));
    }
    // Builds one Call and dispatches it. `registry` lets a test supply a registry that lacks some
    // states.
    std::pair<bool, Answer> call(const std::string& name, std::variant<json, RawBytes> args,
                                 const StateRegistry* registry = nullptr) {
        // The reply writes through a shared pointer. The fakes answer synchronously, so *a holds
        // the final answer by the time it is copied at the end.
        auto a = std::make_shared<Answer>();
        Call c;
        c.command = name;
        c.args = std::move(args);
        c.window = &window;
        // Every call comes from the mail view; the capture test checks that this label reaches
        // capture_view.
        c.webview = "pelago-content";
        // The theme setter keeps a theme only when no failure is set, and returns the failure
        // text, or nullopt on success.
        c.app = AppHandle{&notifier, [this](platform::Theme t) {
                              if (!theme_fails) themes.push_back(t);
                              return theme_fails;
                          }};
        c.states = registry != nullptr ? registry : &states;
        c.reply = [a](bool ok, const json& v) {
            ++a->count;
            a->ok = ok;
            a->value = v;
        };
        // The return value says whether the name was a known command; the answer itself arrives
        // through reply.
        bool taken = dispatch_command(std::move(c));
        return {taken, *a};
    }
};

// For a success, `value` must equal the answer exactly. For a failure with no `mentions`, the text
// must equal it exactly; with `mentions`, the text must contain both.
struct Case {
    const char* command;
    json args;
    bool ok;
    json value;          // the answer, or (for failures) a text it must contain
    const char* mentions = nullptr;  // a failure names this key too
};

TEST(Dispatcher, AnswersEachCommandOnce) {
    const json wrong = json::array({1, 2});
    // These rows show how parameters are checked. Window commands accept any arguments, even a
    // string. log_frontend_error needs the payload key to be present but accepts any type, null
    // included. A 64-character key is checked elsewhere, while "zz" fails with the body's exact
    // text. A capture area whose width is 0.5 is refused as having no size, yet y = 2.5 is
    // accepted.
    const Case cases[] = {
        {"close_window", json::object(), true, nullptr},
        {"minimize_window", "not an object", true, nullptr},
        {"is_window_maximized", json::object({{"extra", 1}}), true, false},
        {"toggle_maximize_window", json::object(), true, nullptr},
        {"request_notification_permission", nullptr, true, true},
        {"get_setup_token", json::object(), false, "worker config unavailable"},
        {"set_master_key", json::object(), false, "set_master_key", "key"},
        {"set_master_key", json::object({{"key", 42}}), false, "set_master_key", "key"},
        {"set_master_key", json::object({{"key", "zz"}}), false, "Invalid master key"},
        {"set_master_key", wrong, false, "set_master_key", "key"},
        {"clear_master_key", json::object(), true, nullptr},
        {"show_notification", json::object({{"body", "b"}}), false, "show_notification", "title"},
        {"show_notification", json::object(), false, "show_notification", "title"},
        {"show_notification", json::object({{"title", "t"}}), false, "show_notification", "body"},
        {"show_notification", json::object({{"title", "t"}, {"body", nullptr}}), false, "show_notification", "body"},
        {"show_notification", json::object({{"title", "T"}, {"body", "B"}, {"x", 1}}), true, nullptr},
        {"log_frontend_error", json::object({{"payload", nullptr}}), true, nullptr},
        {"log_frontend_error", json::object({{"payload", "text"}}), true, nullptr},
        {"log_frontend_error", json::object({{"payload", json::array()}}), true, nullptr},
        {"log_frontend_error", json::object(), false, "log_frontend_error", "payload"},
        {"set_theme", json::object({{"theme", "dark"}}), true, nullptr},
        {"set_theme", json::object(), false, "set_theme", "theme"},
        {"set_theme", json::object({{"theme", 1}}), false, "set_theme", "theme"},
        {"capture_view", json::object({{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}}), true, json::object({{"png", "iVBORwH/"}})},
        {"capture_view", json::object({{"x", 1}, {"y", 2}, {"width", 3}}), false, "capture_view", "height"},
        {"capture_view", json::object({{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}), false, "capture_view", "x"},
        {"capture_view", json::object({{"x", 1}, {"y", 2}, {"width", 0.5}, {"height", 4}}), false, "the area has no size", "capture_view"},
    };
    for (const auto& c : cases) {
        // A fresh harness for each row, so no window, key or theme state carries over between
        // rows.
        Harness h;
        auto [taken, a] = h.call(c.command, c.args);
        // The trace is set after the call, but it still labels every expectation that follows in
        // this iteration.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_TRUE(taken);
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(a.value, c.value);
        } else {
            ASSERT_TRUE(a.value.is_string());
            if (c.mentions == nullptr) {
                EXPECT_EQ(a.value.get<std::string>(), c.value.get<std::string>());  // the body's text, unchanged
            } else {
                EXPECT_NE(a.value.get<std::string>().find(c.value.get<std::string>()), std::string::npos);
                EXPECT_NE(a.value.get<std::string>().find(c.mentions), std::string::npos);
            }
        }
    }
}

TEST(Dispatcher, UnknownNamesAreDeclinedWithoutAnswer) {
    // Names are matched exactly: a different case, a trailing space, a prefix, a suffix, the empty
    // name and the plugin form are all declined.
    for (const char* name : {"Close_window", "close_window ", "", "close", "close_windows", "plugin:window|close"}) {
        Harness h;
        auto [taken, a] = h.call(name, json::object());
        EXPECT_FALSE(taken) << name;
        EXPECT_EQ(a.count, 0) << name;
        // A declined name touches the window not at all.
        EXPECT_TRUE(h.window.calls.empty());
    }
}

TEST(Dispatcher, WindowCommandsActOnTheWindowAndIgnoreRawArguments) {
    Harness h;
    // Raw byte arguments are ignored by window commands, so this toggle still runs.
    EXPECT_TRUE(h.call("toggle_maximize_window", RawBytes{"\x01\x02"}).first);
    // One toggle from false gives true here.
    auto [taken, a] = h.call("is_window_maximized", RawBytes{"x"});
    EXPECT_EQ(a.value, true);
    h.call("minimize_window", json::object());
    h.call("close_window", json::object());
    // is_window_maximized records no call, so only the three actions appear, in the order they
    // were made.
    EXPECT_EQ(h.window.calls, (std::vector<std::string>{"toggle", "minimize", "close"}));
}

TEST(Dispatcher, RefusedParametersRunNoBody) {
    Harness h;
    // A numeric title is refused before the notifier is called.
    h.call("show_notification", json::object({{"title", 1}, {"body", "b"}}));
    // A valid 64-character key sent as raw bytes, not as a JSON object, is refused, and no key is
    // stored.
    h.call("set_master_key", RawBytes{"{\"key\":\"" + std::string(64, 'a') + "\"}"});
    EXPECT_TRUE(h.notifier.shown.empty());
    EXPECT_FALSE(h.host->masterKey.lock()->has_value());

    // The same key sent as a JSON object is accepted and stored in the shared host.
    auto [taken, a] = h.call("set_master_key", json::object({{"key", std::string(64, 'a')}}));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(h.host->masterKey.lock()->value_or(""), std::string(64, 'a'));
    h.call("show_notification", json::object({{"title", "T"}, {"body", "<b>B</b>"}}));
    ASSERT_EQ(h.notifier.shown.size(), 1u);
    // The body reaches the notifier unchanged, markup included.
    EXPECT_EQ(h.notifier.shown[0].second, "<b>B</b>");
}

TEST(Dispatcher, NotifierErrorReachesThePageUnchanged) {
    Harness h;
    h.notifier.fail = "notification service unavailable";
    auto [taken, a] = h.call("show_notification", json::object({{"title", "T"}, {"body", "B"}}));
    EXPECT_FALSE(a.ok);
    // The notifier's error text becomes the failure value word for word.
    EXPECT_EQ(a.value, "notification service unavailable");
}

TEST(Dispatcher, OnlyALightOrDarkThemeIsKeptAndAFailureReachesThePage) {
    Harness h;
    // Only the exact names "dark" and "light" are kept, in call order; a changed case, a trailing
    // space, the empty string and path-like text are dropped.
    for (const char* name : {"dark", "Dark", "", "light ", "../x", "light"}) h.call("set_theme", json::object({{"theme", name}}));
    EXPECT_EQ(h.themes, (std::vector<platform::Theme>{platform::Theme::Dark, platform::Theme::Light}));
    auto [taken, refused] = h.call("set_theme", json::object({{"theme", "sepia"}}));
    // A refused name is echoed in the failure text.
    EXPECT_NE(refused.value.get<std::string>().find("unknown theme sepia"), std::string::npos);
    h.theme_fails = "the theme was not kept: No space left on device";
    auto [taken2, failed] = h.call("set_theme", json::object({{"theme", "dark"}}));
    EXPECT_FALSE(failed.ok);
    // When the theme setter fails, its text is passed to the page unchanged.
    EXPECT_EQ(failed.value, "the theme was not kept: No space left on device");
}

TEST(Dispatcher, CaptureViewAsksTheCallingViewForTheAreaAndPassesAFailureOn) {
    Harness h;
    h.call("capture_view", json::object({{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}));
    ASSERT_EQ(h.window.captures.size(), 1u);
    // The capture is asked of the calling view's label, with the area passed through as given.
    EXPECT_EQ(h.window.captures[0].first, "pelago-content");
    const platform::Rect& r = h.window.captures[0].second;
    EXPECT_EQ((std::vector<double>{r.x, r.y, r.width, r.height}), (std::vector<double>{10, 20, 30, 40}));
    // An area of no size is never asked of the view.
    h.call("capture_view", json::object({{"x", 10}, {"y", 20}, {"width", 0}, {"height", 40}}));
    EXPECT_EQ(h.window.captures.size(), 1u);
    // With no picture, the window fails, and that reason becomes the single failed answer.
    h.window.picture.reset();
    auto [taken, a] = h.call("capture_view", json::object({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}));
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "the view could not be captured: gone");
}

// The partial registry lacks the worker configuration. The call fails naming "workerCfg" before
// storing anything, so the master key stays unset even though MasterKeyState is present.
TEST(Dispatcher, MissingStateFailsNamingItsKey) {
    Harness h;
    StateRegistry partial;
    partial.manage(std::make_shared<MasterKeyState>(MasterKeyState{h.host}));
    auto [taken, a] = h.call("set_master_key", json::object({{"key", std::string(64, 'b')}}), &partial);
    EXPECT_TRUE(taken);
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("workerCfg"), std::string::npos);
    EXPECT_FALSE(h.host->masterKey.lock()->has_value());
}

}  // namespace
}  // namespace pelago
