// The baseline of the start-up benchmark: the plainest WebKitGTK window that
// shows the same start page (the same bytes, from the same embedded table),
// the same size and centred, with nothing else set up.
#include "ngu_canh/bang_trang.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const BangTrang pages(mo_ta_bang_trang());
    const auto page = pages.lay("/khoi-dong.html");
    if (!page) {
        std::fputs("no start page in the table\n", stderr);
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page->c_str(), "vo://localhost/khoi-dong.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
