// The folder choice: GTK's own folder chooser, modal over its owner.
#include <gtk/gtk.h>

#include "platform/ui/internal.h"
#include "platform/ui/ui.h"

namespace ui {

std::optional<std::string> PickFolder(WindowImplBase* owner, const std::string& start_folder) {
  GtkWindow* parent = nullptr;
  if (owner && owner->IsWindow() && owner->state().gtk) parent = GTK_WINDOW(owner->state().gtk);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Without a folder to start in, the chooser opens on its recent files, where a folder cannot be
  // chosen at all.
  if (!start_folder.empty() && g_file_test(start_folder.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder.c_str());
  }
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace ui
