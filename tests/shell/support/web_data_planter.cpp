// Opens one address in a WebKitGTK view whose website data lives in the given
// folders, and exits once the page sets its title to "done" (1 after 60 s):
// how a test leaves behind, in the application's own website data, what a
// foreign document that once ran at our origin would.
//
// web_data_planter URL DATA_DIR CACHE_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 4 || !gtk_init_check(nullptr, nullptr)) return 2;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", argv[2],
                                                                     "base-cache-directory", argv[3], nullptr);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         if (g_strcmp0(webkit_web_view_get_title(v), "done") == 0) gtk_main_quit();
                     }),
                     nullptr);
    int status = 0;
    g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
        *static_cast<int*>(s) = 1;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &status);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return status;
}
