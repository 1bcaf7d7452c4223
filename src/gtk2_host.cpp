// libvetter_gtk2_host.so: a Gtk2 window for the Gtk and Qt5 UIs of --open-ui,
// loaded by a UI's child only (see gtk2_host.h).
#include "gtk2_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <new>

struct VetterGtk2Host {
    GtkWidget* window = nullptr;
};

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
// A frame handles what is pending, but no more than this many events: a UI
// that queues a redraw from every redraw must not hold the frame forever.
constexpr int FRAME_EVENTS = 1000;

// GLib's messages (Gtk's warnings among them) as GLib words them, less the
// process id and the time, which would make two runs' output differ.
void log_plainly(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    const char* kind = (level & G_LOG_LEVEL_ERROR) != 0      ? "ERROR"
                       : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL"
                       : (level & G_LOG_LEVEL_WARNING) != 0  ? "WARNING"
                       : (level & G_LOG_LEVEL_MESSAGE) != 0  ? "Message"
                                                             : nullptr;
    if (kind == nullptr) return;  // info and debug, which GLib shows only when asked
    std::fprintf(stderr, "%s%s%s **: %s\n", domain != nullptr ? domain : "", domain != nullptr ? "-" : "", kind,
                 message != nullptr ? message : "(null)");
}

void run_pending() {
    for (int i = 0; i < FRAME_EVENTS && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

VetterGtk2Host* open_host(const char** why) {
    // Accessibility's bridge would start a bus of its own for the child.
    setenv("NO_AT_BRIDGE", "1", 0);
    g_log_set_default_handler(log_plainly, nullptr);
    static const bool started = gtk_init_check(nullptr, nullptr) != FALSE;
    if (!started) {
        *why = "Gtk2 cannot start on the display";
        return nullptr;
    }
    auto* host = new (std::nothrow) VetterGtk2Host;
    if (host == nullptr) {
        *why = "out of memory";
        return nullptr;
    }
    host->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(host->window), "vetter");
    gtk_window_set_default_size(GTK_WINDOW(host->window), WIDTH, HEIGHT);
    gtk_widget_show(host->window);
    run_pending();
    return host;
}

void* container(VetterGtk2Host* host) { return host->window; }

unsigned long xid(VetterGtk2Host* host) { return GDK_WINDOW_XID(gtk_widget_get_window(host->window)); }

void embed(VetterGtk2Host* host, void* widget) {
    GtkWidget* child = GTK_WIDGET(widget);
    if (gtk_widget_get_parent(child) == nullptr) gtk_container_add(GTK_CONTAINER(host->window), child);
    gtk_widget_show_all(host->window);
    run_pending();
}

void frame(VetterGtk2Host*) { run_pending(); }

void close_host(VetterGtk2Host* host) {
    gtk_widget_destroy(host->window);
    run_pending();
    gdk_flush();
    delete host;
}

constexpr VetterGtk2HostApi API{open_host, container, xid, embed, frame, close_host};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VetterGtk2HostApi* vetter_gtk2_host_api() { return &API; }
