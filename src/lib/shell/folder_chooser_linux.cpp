#include <exception>
#include <string>
#include <utility>

#include "shell/webkit_shell_linux.h"

// The folder chooser that a page opens with pick_swtor_log_folder.
namespace kestrone::shell {

bridge::ChooserOpening WebKitShell::pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                                std::string_view title,
                                                std::function<void(bridge::FolderChoice)> chosen) {
    if (folder_chooser_) return bridge::ChooserOpening::already_open;
    const std::string title_text(title);
    gobject_ptr<GtkFileChooserNative> chooser(
        gtk_file_chooser_native_new(title_text.c_str(), GTK_WINDOW(window_.get()),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    // Modal in effect, without GTK's modal grab: that grab would hold back the
    // window's close button until the chooser closed, and closing the window
    // must always end the program.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), FALSE);
    if (start_folder)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser.get()), start_folder->c_str());
    g_signal_connect(chooser.get(), "response", G_CALLBACK(&WebKitShell::on_folder_chooser_response), this);
    folder_chosen_ = std::move(chosen);
    folder_chooser_ = std::move(chooser);
    gtk_widget_set_sensitive(view_.get(), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(folder_chooser_.get()));
    return bridge::ChooserOpening::opened;
}

void WebKitShell::on_folder_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
    auto* self = static_cast<WebKitShell*>(data);
    // Taken first, so that the next call opens a chooser of its own; this one
    // is released as the handler ends, as GTK allows.
    const gobject_ptr<GtkFileChooserNative> chooser = std::move(self->folder_chooser_);
    const std::function<void(bridge::FolderChoice)> chosen = std::exchange(self->folder_chosen_, nullptr);
    g_signal_handlers_disconnect_by_data(dialog, self);
    gtk_widget_set_sensitive(self->view_.get(), TRUE);
    try {
        if (response != GTK_RESPONSE_ACCEPT) {
            chosen(bridge::FolderChoice::success(std::nullopt));
            return;
        }
        gobject_ptr<GFile> folder(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
        gchar_ptr path(folder ? g_file_get_path(folder.get()) : nullptr);
        if (!path) {
            // A place that the desktop reaches only through its own protocols
            // (a network share that is not mounted): no log can be read there.
            chosen(bridge::FolderChoice::failure("the chosen folder is not on this computer's file system"));
            return;
        }
        chosen(bridge::FolderChoice::success(std::filesystem::path(path.get())));
    } catch (const std::exception& failure) {
        try {
            chosen(bridge::FolderChoice::failure(std::string("internal error: ") + failure.what()));
        } catch (...) {
        }
    } catch (...) {
    }
}

void WebKitShell::close_folder_chooser() {
    if (!folder_chooser_) return;
    // The page that waits for it goes with the window, so nobody is answered.
    g_signal_handlers_disconnect_by_data(folder_chooser_.get(), this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(folder_chooser_.get()));
    folder_chooser_.reset();
    folder_chosen_ = nullptr;
}

}  // namespace kestrone::shell
