// GtkMessageDialog for the dialog facility.
#include "dialogs.h"

namespace shell::native {
namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  // A value outside the three enumerators falls back to an info dialog.
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(DialogButtons buttons) {
  switch (buttons) {
    case DialogButtons::Ok:
      return GTK_BUTTONS_OK;
    case DialogButtons::OkCancel:
      return GTK_BUTTONS_OK_CANCEL;
    case DialogButtons::YesNo:
      return GTK_BUTTONS_YES_NO;
  }
  // Likewise, an unknown button set falls back to a single Ok button.
  return GTK_BUTTONS_OK;
}

using Answer = std::function<void(bool)>;

}  // namespace

void show_message_dialog(GtkWindow* parent, const MessageDialog& dialog, const std::string& fallback_title,
                         std::function<void(bool affirmative)> answer) {
  // The message goes through "%s", so a '%' in it is shown as text and not read as a format
  // directive.
  GtkWidget* box = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(dialog.kind), buttons_type(dialog.buttons), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.value_or(fallback_title).c_str());
  // The response id, not the translated label, decides the answer.
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<Answer*>(data))(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
        // Destroying the dialog here closes it after the one response, so the answer runs once.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new Answer(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      static_cast<GConnectFlags>(0));
  // Returns at once; the answer arrives later through the response signal on the GTK loop.
  gtk_widget_show_all(box);
}

}  // namespace shell::native
