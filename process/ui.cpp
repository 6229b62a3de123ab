#include "process/ui.h"

namespace kavlen {
namespace {
std::atomic<UserInterface*> front_end{nullptr};
}

std::atomic<UserInterface*> MainWindowHandle{nullptr};

UserInterface* Ui() {
  return front_end.load();
}
void SetUserInterface(UserInterface* ui) {
  front_end = ui;
}

void SetControlText(ControlId id, std::string_view text) {
  if (UserInterface* window = MainWindowHandle.load()) window->SetText(id, text);
}

void SetControlNumber(ControlId id, unsigned value) {
  if (UserInterface* window = MainWindowHandle.load()) window->SetNumber(id, value);
}

void SetControlImage(ControlId id, BitmapId bitmap) {
  if (UserInterface* window = MainWindowHandle.load()) window->SetImage(id, bitmap);
}

void ShowStatus(std::string_view text) {
  SetControlText(kControlStatus, text);
}

void ShowMessageBox(std::string_view text, std::string_view caption, BoxIcon icon) {
  UserInterface* window = MainWindowHandle.load();
  UserInterface* ui = window ? window : Ui();
  if (ui) ui->MessageBox(text, caption, icon, window != nullptr);
}

}  // namespace kavlen
