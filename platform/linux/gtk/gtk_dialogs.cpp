/*
 * Shows modal message boxes and native file choosers without blocking the caller. Each call builds
 * a dialog, allocates a state object that holds the callback, connects a response handler and
 * returns. When the user answers, the handler translates the response id into a text or paths,
 * disposes of the dialog and calls the callback. The handler also frees the state, so a state
 * serves exactly one response.
 */
#include "platform/linux/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace quorvel::platform::gtk {
namespace {

// The response ids of the message box's buttons.
enum Answer : int { kOk = 1, kCancel = 2, kYes = 3, kNo = 4 };

// Allocated by `message` and deleted by `on_message_response`, which gets it as a raw pointer
// through the signal's user data.
struct MessageState {
    std::vector<std::pair<int, std::string>> buttons;  // response id -> the answer text
    // The answer for a response that matches no button, such as closing the window or pressing
    // Escape.
    std::string on_close;
    std::function<void(std::string)> done;
};

// The window the dialog belongs to: the one the user works in.
GtkWindow* active_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            found = window;
            break;
        }
    }
    // Frees the list's nodes; the windows in it still belong to GTK. With no active window the
    // result is null and the dialog opens without a parent.
    g_list_free(toplevels);
    return found;
}

// Runs the callback if there is one and stops every exception here, because the callers are signal
// handlers and an exception must not unwind through GTK's C frames.
template <class F, class... A>
void answer_safely(F& done, A&&... args) {
    try {
        if (done) {
            done(std::forward<A>(args)...);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvel] Dialog answer failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[quorvel] Dialog answer failed\n");
    }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<MessageState*>(data);
    // Start from the closing answer; a matching button id overrides it in the loop.
    std::string answer = state->on_close;
    for (const auto& [id, text] : state->buttons) {
        if (id == response) {
            answer = text;
        }
    }
    // The modal box goes away before the callback runs, so a callback that opens another dialog
    // does not stack it on this one.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Moved out so that the state can be deleted first; the callback then runs from a local and
    // depends on nothing that belonged to the box.
    auto done = std::move(state->done);
    delete state;
    answer_safely(done, std::move(answer));
}

// Shared by `open` and `save`: `save` tells which of the two callbacks was filled in and has to be
// answered.
struct FileState {
    bool save = false;
    std::function<void(std::optional<std::vector<std::string>>)> done_open;
    std::function<void(std::optional<std::string>)> done_save;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<FileState*>(data);
    std::optional<std::vector<std::string>> paths;
    // Any response other than accept leaves `paths` without a value, which is how the caller
    // learns of a cancelled dialog. An accepted but empty selection is reported the same way.
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> chosen;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = names; it != nullptr; it = it->next) {
            chosen.emplace_back(static_cast<const char*>(it->data));
        }
        // Both the list and the name strings in it were allocated for us, hence the full free.
        g_slist_free_full(names, g_free);
        if (!chosen.empty()) {
            paths = std::move(chosen);
        }
    }
    // Drops the reference obtained when the chooser was created. The names have to be read before
    // this, as the chooser may be gone afterwards.
    g_object_unref(dialog);
    std::unique_ptr<FileState> owned(state);
    if (owned->save) {
        std::optional<std::string> path;
        if (paths) {
            // A save dialog yields a single path, and `paths` with a value is never empty, so
            // `front` is valid here.
            path = paths->front();
        }
        answer_safely(owned->done_save, std::move(path));
    } else {
        answer_safely(owned->done_open, std::move(paths));
    }
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            // Extensions come without a dot: "png" becomes "*.png", while "*" stays as it is and
            // matches every file.
            const std::string pattern = ext == "*" ? "*" : "*." + ext;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Chooses where the dialog starts. An existing directory is simply opened. For saving,
// "/tmp/a.txt" gives the folder "/tmp" and the suggested name "a.txt", whether or not the file
// exists. For opening, an existing file is preselected, and a missing one falls back to its folder
// if that exists.
void place(GtkFileChooser* chooser, const std::string& default_path, bool save) {
    if (default_path.empty()) {
        return;
    }
    // With an error code the file system checks report an unreadable path as false instead of
    // throwing.
    std::error_code ec;
    const std::filesystem::path path(default_path);
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        return;
    }
    if (save) {
        if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        }
        if (path.has_filename()) {
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        }
        return;
    }
    if (std::filesystem::exists(path, ec)) {
        gtk_file_chooser_set_filename(chooser, default_path.c_str());
    } else if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
}

}  // namespace

void GtkDialogs::message(const MessageDialog& dialog, std::function<void(std::string button)> done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (dialog.kind == MessageKind::Warning) {
        type = GTK_MESSAGE_WARNING;
    } else if (dialog.kind == MessageKind::Error) {
        type = GTK_MESSAGE_ERROR;
    }
    auto* state = new MessageState;
    state->done = std::move(done);
    std::vector<std::pair<int, std::string>> standard;  // id, standard answer
    switch (dialog.buttons) {
        case MessageButtons::Ok:
            standard = {{kOk, "Ok"}};
            break;
        case MessageButtons::OkCancel:
            standard = {{kOk, "Ok"}, {kCancel, "Cancel"}};
            break;
        case MessageButtons::YesNo:
            standard = {{kYes, "Yes"}, {kNo, "No"}};
            break;
        case MessageButtons::YesNoCancel:
            standard = {{kYes, "Yes"}, {kNo, "No"}, {kCancel, "Cancel"}};
            break;
    }
    // A Yes/No box has no cancel answer, so closing it counts as "No". The other kinds answer
    // "Cancel", even the one with just an Ok button.
    state->on_close = dialog.buttons == MessageButtons::YesNo ? "No" : "Cancel";

    // The text is an argument of "%s", never a format or markup.
    GtkWidget* box = gtk_message_dialog_new(active_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                            "%s", dialog.text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    // GTK's order: the affirmative button is added last and sits on the right.
    for (std::size_t i = standard.size(); i-- > 0;) {
        // `i` counts down but still indexes both lists, so custom label 0 belongs to the first
        // standard answer. Yes/No/Cancel is added as Cancel, No, Yes.
        const auto& [id, name] = standard[i];
        std::string label = name == "Ok" ? "_OK" : "_" + name;
        std::string answer = name;
        // A custom label is also the answer: a button labelled "Delete" answers "Delete", not
        // "Ok". A missing or empty entry keeps the standard name.
        if (i < dialog.custom_labels.size() && !dialog.custom_labels[i].empty()) {
            label = dialog.custom_labels[i];
            answer = dialog.custom_labels[i];
            GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(box), label.c_str(), id);
            // Custom labels are shown literally; with underlines on, "my_file" would lose its
            // underscore to a keyboard mnemonic.
            gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(box), label.c_str(), id);
        }
        state->buttons.emplace_back(id, answer);
    }
    // The first entry is Ok or Yes, so Enter picks the affirmative button.
    gtk_dialog_set_default_response(GTK_DIALOG(box), standard.front().first);
    g_signal_connect(box, "response", G_CALLBACK(on_message_response), state);
    gtk_window_present(GTK_WINDOW(box));
}

void GtkDialogs::open(const FileDialog& dialog,
                      std::function<void(std::optional<std::vector<std::string>> paths)> done) {
    const GtkFileChooserAction action =
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), active_window(), action, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), dialog.multiple ? TRUE : FALSE);
    // The answer consists of file names, which a location that is not local may not have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    // The filters are file name patterns and have no use when choosing a folder.
    if (!dialog.directory) {
        add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    }
    place(GTK_FILE_CHOOSER(chooser), dialog.default_path, false);
    auto* state = new FileState;
    state->done_open = std::move(done);
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDialogs::save(const FileDialog& dialog, std::function<void(std::optional<std::string> path)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(dialog.title.c_str(), active_window(),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    add_filters(GTK_FILE_CHOOSER(chooser), dialog.filters);
    place(GTK_FILE_CHOOSER(chooser), dialog.default_path, true);
    auto* state = new FileState;
    // Without this flag the response handler would answer the empty `done_open`, and the caller
    // would never hear back.
    state->save = true;
    state->done_save = std::move(done);
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quorvel::platform::gtk
