// A text field embedded in another program's window (XEmbed), as a panel's plugin or an embedded editor
// is: a GtkSocket in a window of one process, and a GtkPlug with a GTK text view in another. The X focus
// is the socket's window; the plug's process reads the clipboard. Each runs as a process of its own
// (PasteElsewhereTests). What each does is written to files in <folder>, each whole: the socket's
// process writes "window" (its window's id, once mapped) and "socket" (the socket's id), then
// "plugged" once the plug is in and has the focus; the plug's process writes "text" at each change of
// its text, then "pastes" (how many changes it had: one a paste). A plug given <freeze> milliseconds is frozen that long when a key reaches it (a loaded
// machine): it answers nothing meanwhile, and reads the clipboard only after.
// Built twice (embedded-text-view, embedded-plug), so that the plug may be another program than the
// socket's, as a panel's plugin or an embedded editor is.
// Usage: embedded-text-view socket <folder>
//        embedded-text-view plug <folder> <socket id> [<freeze>]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string folder;

void writeWhole(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    const std::string partial = path + ".partial";
    if (FILE* out = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        std::rename(partial.c_str(), path.c_str());
    }
}

void writeText(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    writeWhole("text", text);
    g_free(text);
    static int changes = 0;
    writeWhole("pastes", std::to_string(++changes));
}

void plugAdded(GtkSocket* socket, gpointer) {
    gtk_widget_grab_focus(GTK_WIDGET(socket));
    writeWhole("plugged", "");
}

gboolean mapped(GtkWidget* window, GdkEvent*, gpointer) {
    writeWhole("window", std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    return FALSE;
}

int socketProcess() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* socket = gtk_socket_new();
    gtk_widget_set_can_focus(socket, TRUE);
    gtk_container_add(GTK_CONTAINER(window), socket);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    g_signal_connect(socket, "plug-added", G_CALLBACK(plugAdded), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    writeWhole("socket", std::to_string(gtk_socket_get_id(GTK_SOCKET(socket))));
    gtk_main();
    return 0;
}

// At the paste's key (V or Insert, whatever the modifiers).
gboolean freeze(GtkWidget*, GdkEventKey* key, gpointer milliseconds) {
    if (key->keyval == GDK_KEY_v || key->keyval == GDK_KEY_V || key->keyval == GDK_KEY_Insert)
        g_usleep(static_cast<gulong>(GPOINTER_TO_UINT(milliseconds)) * 1000);
    return FALSE;
}

int plugProcess(unsigned long socket, unsigned int freezeFor) {
    GtkWidget* plug = gtk_plug_new(socket);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(plug), view);
    if (freezeFor > 0) g_signal_connect(view, "key-press-event", G_CALLBACK(freeze), GUINT_TO_POINTER(freezeFor));
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(writeText), nullptr);
    g_signal_connect(plug, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(plug);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const std::string role = argc > 2 ? argv[1] : "";
    if (!((role == "socket" && argc == 3) || (role == "plug" && (argc == 4 || argc == 5)))) {
        std::fprintf(stderr, "usage: embedded-text-view socket <folder> | plug <folder> <socket id> [<freeze in ms>]\n");
        return 2;
    }
    folder = argv[2];
    if (role == "socket") return socketProcess();
    return plugProcess(std::strtoul(argv[3], nullptr, 10), argc == 5 ? static_cast<unsigned int>(std::strtoul(argv[4], nullptr, 10)) : 0);
}
