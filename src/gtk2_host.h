// The Gtk2 window that Gtk UIs (and, through suil's Qt5-in-Gtk2 wrapper, Qt5
// UIs) are put into under --open-ui. It lives in a module of its own,
// libvetter_gtk2_host.so, which a UI's child loads when it opens such a UI:
// vetter itself never links or loads Gtk. The module's one symbol returns its
// functions; no Gtk type crosses it.
#pragma once

extern "C" {

struct VetterGtk2Host;

struct VetterGtk2HostApi {
    // Starts Gtk on DISPLAY (once for the process) and shows an empty
    // window; null, with *why set, when Gtk cannot start.
    VetterGtk2Host* (*open)(const char** why);
    // The GtkWidget* to give a UI as its parent: the window itself.
    void* (*container)(VetterGtk2Host* host);
    // The window's X id, for counting the windows left behind.
    unsigned long (*xid)(VetterGtk2Host* host);
    // Puts the UI's widget in the window, unless the UI put it somewhere
    // itself, and shows it all.
    void (*embed)(VetterGtk2Host* host, void* widget);
    // One frame of Gtk's loop: the events pending are handled, without
    // waiting for more.
    void (*frame)(VetterGtk2Host* host);
    // Destroys the window, the UI's widget with it, and frees the host.
    void (*close)(VetterGtk2Host* host);
};

// The name dlsym finds.
#define VETTER_GTK2_HOST_API "vetter_gtk2_host_api"
const VetterGtk2HostApi* vetter_gtk2_host_api();
}
