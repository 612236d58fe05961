// A window to paste into and copy from, for the desktop integration tests.
//
//   paste_target [--class CLASS] [--instance NAME] [--title TITLE]
//                [--text TEXT] [--select START:END] [--textview] [--terminal]
//                [--keys] [--selection]
//
// One text field (a GtkEntry, or a GtkTextView with --textview) holding TEXT,
// with characters START to END selected each time the window gets the focus.
// With --terminal the field acts like a terminal emulator's keys: Ctrl+Shift+V
// pastes, Ctrl+Shift+C copies, and Ctrl+C or Ctrl+V alone are swallowed and
// reported. With --keys every key event the window gets is reported; with
// --selection every change of the field's selection.
//
// It reports on standard output, one line each:
//   ready 0xWINDOW   the window is on screen (its X window id)
//   focus            the window has the keyboard focus (selection applied)
//   text HEX         the field's whole text after every change, hex-encoded
//   interrupt        --terminal: Ctrl+C was typed
//   plain-paste      --terminal: Ctrl+V was typed
//   key press NAME   --keys: a key went down; NAME is its key symbol ("a",
//                    "A", "Caps_Lock")
//   key release NAME --keys: a key went up
//   selection HEX    --selection: the field's selected text after every
//                    change, hex-encoded (empty when nothing is selected)
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Options {
    std::string wm_class = "Paste_target";
    std::string instance = "paste_target";
    std::string title = "paste target";
    std::string text;
    int select_start = -1;
    int select_end = -1;
    bool textview = false;
    bool terminal = false;
    bool keys = false;
    bool selection = false;
};

Options options;
GtkWidget* field = nullptr;

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

GtkTextBuffer* buffer() { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)); }

std::string field_text() {
    if (options.textview) {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer(), &start, &end);
        gchar* t = gtk_text_buffer_get_text(buffer(), &start, &end, TRUE);
        std::string s(t);
        g_free(t);
        return s;
    }
    return gtk_entry_get_text(GTK_ENTRY(field));
}

void on_changed() { say("text " + hex(field_text())); }

std::string selected_text() {
    gchar* t = nullptr;
    if (options.textview) {
        GtkTextIter start;
        GtkTextIter end;
        if (gtk_text_buffer_get_selection_bounds(buffer(), &start, &end)) {
            t = gtk_text_buffer_get_text(buffer(), &start, &end, TRUE);
        }
    } else {
        int start = 0;
        int end = 0;
        if (gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &start, &end)) {
            t = gtk_editable_get_chars(GTK_EDITABLE(field), start, end);
        }
    }
    std::string s = t != nullptr ? t : "";
    g_free(t);
    return s;
}

// Reports the selection when it differs from the one reported last.
void on_selection_moved() {
    static std::string last;
    std::string now = selected_text();
    if (now != last) {
        last = now;
        say("selection " + hex(now));
    }
}

gboolean apply_selection(gpointer) {
    if (options.select_start >= 0) {
        if (options.textview) {
            GtkTextIter start;
            GtkTextIter end;
            gtk_text_buffer_get_iter_at_offset(buffer(), &start, options.select_start);
            gtk_text_buffer_get_iter_at_offset(buffer(), &end, options.select_end);
            gtk_text_buffer_select_range(buffer(), &start, &end);
        } else {
            gtk_editable_select_region(GTK_EDITABLE(field), options.select_start, options.select_end);
        }
    }
    say("focus");
    return G_SOURCE_REMOVE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
    // After GTK's own handling, which may select everything on focus.
    g_idle_add(apply_selection, nullptr);
    return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    char line[64];
    std::snprintf(line, sizeof line, "ready 0x%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    say(line);
    return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if (!options.terminal) {
        return FALSE;
    }
    const GdkModifierType mods = static_cast<GdkModifierType>(
        event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_v) {
        g_signal_emit_by_name(field, "paste-clipboard");
        return TRUE;
    }
    if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_c) {
        g_signal_emit_by_name(field, "copy-clipboard");
        return TRUE;
    }
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_c) {
        say("interrupt");
        return TRUE;
    }
    if (mods == GDK_CONTROL_MASK && key == GDK_KEY_v) {
        say("plain-paste");
        return TRUE;
    }
    return FALSE;
}

gboolean on_any_key(GtkWidget*, GdkEventKey* event, gpointer) {
    const gchar* name = gdk_keyval_name(event->keyval);
    say(std::string(event->type == GDK_KEY_PRESS ? "key press " : "key release ") +
        (name != nullptr ? name : "unknown"));
    return FALSE;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--textview") {
            options.textview = true;
        } else if (arg == "--terminal") {
            options.terminal = true;
        } else if (arg == "--keys") {
            options.keys = true;
        } else if (arg == "--selection") {
            options.selection = true;
        } else if (arg == "--class" && has_value) {
            options.wm_class = argv[++i];
        } else if (arg == "--instance" && has_value) {
            options.instance = argv[++i];
        } else if (arg == "--title" && has_value) {
            options.title = argv[++i];
        } else if (arg == "--text" && has_value) {
            options.text = argv[++i];
        } else if (arg == "--select" && has_value) {
            if (std::sscanf(argv[++i], "%d:%d", &options.select_start, &options.select_end) != 2) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr, "usage: paste_target [--class C] [--instance N] [--title T] [--text T] "
                             "[--select START:END] [--textview] [--terminal] [--keys] [--selection]\n");
        return 2;
    }
    gdk_set_allowed_backends("x11");
    g_set_prgname(options.instance.c_str());
    gtk_init(nullptr, nullptr);
    // After gtk_init, which derives the class from the program name.
    gdk_set_program_class(options.wm_class.c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (options.textview) {
        field = gtk_text_view_new();
        gtk_text_buffer_set_text(buffer(), options.text.c_str(), -1);
        g_signal_connect_swapped(buffer(), "changed", G_CALLBACK(on_changed), nullptr);
    } else {
        field = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(field), options.text.c_str());
        g_signal_connect_swapped(field, "changed", G_CALLBACK(on_changed), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), field);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(field, "key-press-event", G_CALLBACK(on_key), nullptr);
    if (options.keys) {
        // On the window: before the field or any key binding takes the event.
        g_signal_connect(window, "key-press-event", G_CALLBACK(on_any_key), nullptr);
        g_signal_connect(window, "key-release-event", G_CALLBACK(on_any_key), nullptr);
    }

    if (options.selection) {
        if (options.textview) {
            g_signal_connect_swapped(buffer(), "mark-set", G_CALLBACK(on_selection_moved), nullptr);
        } else {
            g_signal_connect_swapped(field, "notify::selection-bound", G_CALLBACK(on_selection_moved), nullptr);
            g_signal_connect_swapped(field, "notify::cursor-position", G_CALLBACK(on_selection_moved), nullptr);
        }
    }

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(field);
    gtk_main();
    return 0;
}
