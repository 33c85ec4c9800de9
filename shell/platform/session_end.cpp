// GLib's signal sources deliver the signals on the loop, where closing the
// window and quitting the loop are safe; Xlib's I/O error handler must not
// return, so it ends the process.
#include "shell/platform/session_end.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "shell/panic.hpp"

namespace pelago::platform {

namespace {

std::function<void()>& display_lost_stop() {
    static std::function<void()> stop;
    return stop;
}

std::function<void()>& signal_end() {
    static std::function<void()> end;
    return end;
}

int on_io_error(Display*) {
    std::fprintf(stderr, "pelago: lost the connection to the display\n");
    if (display_lost_stop()) catch_unwind(display_lost_stop());
    std::fflush(nullptr);
    ::_exit(1);
}

}  // namespace

void end_loop_on_exit_signals(std::function<void()> end) {
    signal_end() = std::move(end);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                if (gtk_main_level() == 0) return G_SOURCE_CONTINUE;
                if (signal_end()) guard_callback(signal_end());
                else gtk_main_quit();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    }
}

void on_display_lost(std::function<void()> stop) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    display_lost_stop() = std::move(stop);
    XSetIOErrorHandler(on_io_error);
}

}  // namespace pelago::platform
