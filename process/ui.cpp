/*
 * Routes the core's requests to the front-end. Control updates go to the main window and are
 * dropped while there is none; the password dialog and device picker go to the registered
 * front-end, with a fixed answer when it is null.
 */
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
  // The handle is loaded once, so the null test and the call use the same pointer.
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

bool RunPasswordDialog(std::uint32_t attempts_remaining, char* text, std::size_t capacity) {
  UserInterface* ui = Ui();
  // A zero capacity has no room even for the NUL, so it counts as cancelled.
  return ui && capacity > 0 && ui->RunPasswordDialog(attempts_remaining, text, capacity);
}

int RunDevicePicker(const std::vector<std::string>& names) {
  UserInterface* ui = Ui();
  return ui ? ui->RunDevicePicker(names) : kPickerNotShown;
}

void ShowMessageBox(std::string_view text, std::string_view caption, BoxIcon icon) {
  UserInterface* window = MainWindowHandle.load();
  // Before the main window exists, the front-end shows the box without an owner.
  UserInterface* ui = window ? window : Ui();
  if (ui) ui->MessageBox(text, caption, icon, window != nullptr);
}

}  // namespace kavlen
