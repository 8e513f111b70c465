// A GTK 3 text view in a process of its own, as every GTK editor has one: the window a paste goes to,
// asking for the clipboard the way GTK does. Each change of its text is written to a file, whole; the
// first answer it gets to a selection request makes "<file>.asked".
// Usage: pasting-text-view <file> [milliseconds its main loop stalls on each answer it gets to a
// selection request, as a busy editor's does] [milliseconds its main loop is frozen when the paste's
// key (V or Insert, whatever the modifiers) first reaches it, as a busy editor's is when the paste
// arrives; the hotkey's modifiers pressed before it pass]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

std::string file;
unsigned stallMilliseconds = 0;
unsigned freezeMilliseconds = 0;

void writeText(GtkTextBuffer* buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const std::string partial = file + ".partial";
    if (FILE* out = std::fopen(partial.c_str(), "wb")) {
        std::fputs(text, out);
        std::fclose(out);
        std::rename(partial.c_str(), file.c_str());
    }
    g_free(text);
}

GdkFilterReturn slowDown(GdkXEvent* native, GdkEvent*, gpointer) {
    static bool asked = false;
    const XEvent& event = *static_cast<XEvent*>(native);
    const int type = event.type;
    if (type == SelectionNotify) {
        if (!std::exchange(asked, true)) {
            if (FILE* out = std::fopen((file + ".asked").c_str(), "wb")) std::fclose(out);
        }
        g_usleep(stallMilliseconds * 1000ul);
    }
    return GDK_FILTER_CONTINUE;
}

// Before the text view handles the key: the loop stops there, the paste is handled after.
gboolean freezeOnPaste(GtkWidget*, GdkEventKey* key, gpointer) {
    static bool frozen = false;
    const guint value = gdk_keyval_to_lower(key->keyval);
    if ((value == GDK_KEY_v || value == GDK_KEY_Insert) && !std::exchange(frozen, true))
        g_usleep(freezeMilliseconds * 1000ul);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pasting-text-view <file> [stall milliseconds] [freeze milliseconds]\n");
        return 2;
    }
    file = argv[1];
    if (argc > 2) stallMilliseconds = static_cast<unsigned>(std::atoi(argv[2]));
    if (argc > 3) freezeMilliseconds = static_cast<unsigned>(std::atoi(argv[3]));
    gdk_window_add_filter(nullptr, slowDown, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(writeText), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(freezeOnPaste), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
