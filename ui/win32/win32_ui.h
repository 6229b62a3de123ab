// The Windows front-end: the main window, the tray icon, the dialogs and the message boxes,
// drawn by Windows from the program's resources (resources/kavlen.rc).
//
// Threads. The UiThread runs the main dialog (115) and, from its buttons, the History dialog
// (119). Every other thread reaches the main window only through its controls: texts, numbers
// and pictures are sent to the window, which the UiThread draws. The chooser, the password
// dialog, the Android help dialogs and the message boxes run modally on the thread that asks,
// owned by the main window, as Windows runs a dialog owned by another thread's window.
//
// Every prompt ends once StopEvent is signalled: a wait registered on StopEvent posts the
// prompt a message that ends it with its unanswered result (quit, cancel, no button). Once the
// main window has been ended no prompt is shown any more.
#pragma once

#include <memory>

#include "process/ui.h"

namespace kavlen {

class UsageStore;

struct Win32UiOptions {
  // The module whose resources hold the dialogs and pictures; null for the program itself.
  void* instance = nullptr;
  // A ConnectionType (1, 2 or 3) that the chooser answers without asking; 0 asks.
  int preset_connection_type = 0;
  // No one sits at the screen (checks under Wine): every message box is only traced (as every
  // box is, "MessageBox <caption>: <text>"), status changes are traced ("Status: <text>"), and
  // every question gets its unanswered result at once.
  bool unattended = false;
  // The usage history the History dialog sums; null for the program's own store.
  UsageStore* usage_store = nullptr;
};

std::unique_ptr<UserInterface> CreateWin32Ui(const Win32UiOptions& options = {});

}  // namespace kavlen
