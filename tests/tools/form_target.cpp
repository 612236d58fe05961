// A small form in a window of its own, for the focused-field tests.
//
//   form_target [--class CLASS] [--title TITLE] [--focus NAME]
//
// Three labelled fields: "email" (an entry labelled "E-mail address", with
// the placeholder "name@example.com"), "password" (an entry with hidden
// text, labelled "Password", holding "hunter2 secret") and "notes" (a text
// view labelled "Notes"). NAME (default "email") gets the focus at start.
//
// Commands on standard input, one a line:
//   focus NAME       gives NAME the keyboard focus
//   set NAME HEX     replaces NAME's whole text (hex-encoded), as a user's
//                    in-place edit does
//
// It reports on standard output, one line each:
//   ready 0xWINDOW   the window is on screen (its X window id)
//   focus NAME       NAME has the keyboard focus
//   text NAME HEX    NAME's whole text after every change, hex-encoded
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Options {
    std::string wm_class = "Form_target";
    std::string title = "form target";
    std::string focus = "email";
};

Options options;
std::map<std::string, GtkWidget*> fields;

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

std::string unhex(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string text_of(GtkWidget* field) {
    if (GTK_IS_TEXT_VIEW(field)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* t = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
        std::string s(t);
        g_free(t);
        return s;
    }
    return gtk_entry_get_text(GTK_ENTRY(field));
}

void set_text(GtkWidget* field, const std::string& text) {
    if (GTK_IS_TEXT_VIEW(field)) {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), text.c_str(), -1);
    } else {
        gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
    }
}

void on_changed(gpointer name) {
    const std::string field = static_cast<const char*>(name);
    say("text " + field + " " + hex(text_of(fields[field])));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer name) {
    say(std::string("focus ") + static_cast<const char*>(name));
    return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
    char line[64];
    std::snprintf(line, sizeof line, "ready 0x%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
    say(line);
    return FALSE;
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_free(raw);
        return FALSE;
    }
    std::string line = raw != nullptr ? raw : "";
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::size_t first = line.find(' ');
    const std::string command = line.substr(0, first);
    const std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
    const std::size_t second = rest.find(' ');
    const std::string name = rest.substr(0, second);
    const auto field = fields.find(name);
    if (field == fields.end()) {
        return TRUE;
    }
    if (command == "focus") {
        gtk_widget_grab_focus(field->second);
    } else if (command == "set") {
        set_text(field->second, unhex(second == std::string::npos ? "" : rest.substr(second + 1)));
    }
    return TRUE;
}

GtkWidget* add_row(GtkGrid* grid, int row, const char* label_text, const char* name, GtkWidget* field) {
    GtkWidget* label = gtk_label_new(label_text);
    // The label names the field for assistive technologies.
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
    gtk_grid_attach(grid, label, 0, row, 1, 1);
    gtk_grid_attach(grid, field, 1, row, 1, 1);
    gtk_widget_set_hexpand(field, TRUE);
    fields[name] = field;
    g_signal_connect(field, "focus-in-event", G_CALLBACK(on_focus_in), const_cast<char*>(name));
    if (GTK_IS_TEXT_VIEW(field)) {
        g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), "changed", G_CALLBACK(on_changed),
                                 const_cast<char*>(name));
    } else {
        g_signal_connect_swapped(field, "changed", G_CALLBACK(on_changed), const_cast<char*>(name));
    }
    return field;
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--class" && has_value) {
            options.wm_class = argv[++i];
        } else if (arg == "--title" && has_value) {
            options.title = argv[++i];
        } else if (arg == "--focus" && has_value) {
            options.focus = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        std::fprintf(stderr, "usage: form_target [--class C] [--title T] [--focus email|password|notes]\n");
        return 2;
    }
    gdk_set_allowed_backends("x11");
    gtk_init(nullptr, nullptr);
    gdk_set_program_class(options.wm_class.c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* grid = gtk_grid_new();
    gtk_container_add(GTK_CONTAINER(window), grid);
    GtkWidget* email = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(email), "name@example.com");
    add_row(GTK_GRID(grid), 0, "E-mail address", "email", email);
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(password), "hunter2 secret");
    add_row(GTK_GRID(grid), 1, "Password", "password", password);
    GtkWidget* notes = gtk_text_view_new();
    gtk_widget_set_size_request(notes, -1, 120);
    add_row(GTK_GRID(grid), 2, "Notes", "notes", notes);

    const auto focus = fields.find(options.focus);
    gtk_widget_grab_focus(focus != fields.end() ? focus->second : email);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_command, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
