// The terminal front-end. On a terminal it draws the main window in place at the top of the
// screen (the program's traces scroll below it), reads the window's keys, and asks the
// chooser's and the dialogs' questions as prompts. With no terminal it writes each status
// change, the counters and every message as plain lines, and answers every question at once
// (a preset connection type, a dialog's default answer).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/calendar_date.h"
#include "process/ui.h"

namespace kavlen {

class UsageStore;

enum class TerminalUse {
  kAuto,    // the controlling terminal, when it opens and standard input is a terminal
  kAlways,  // the controlling terminal whenever it opens
  kNever,   // plain lines only
};

struct TerminalUiOptions {
  // A ConnectionType (1, 2 or 3) that the chooser answers without asking; 0 asks.
  int preset_connection_type = 0;
  TerminalUse terminal = TerminalUse::kAuto;
  // With no terminal, where the password dialog reads its answer: one line per request from
  // this descriptor (end of input cancels). -1: the dialog is cancelled at once.
  int password_input = -1;
  // With no terminal, the device picker's answer: a list position, or kPickerNothingSelected
  // (OK with nothing selected).
  int device_pick = kPickerNothingSelected;
  // A terminal to use instead of the controlling one (a pseudo-terminal in tests), or -1.
  // The front-end does not close it.
  int terminal_fd = -1;
  // Where messages go, and status lines when there is no terminal; null for standard error.
  std::ostream* messages = nullptr;
  // Whether SIGINT (close), SIGTERM and SIGHUP (the session ends), SIGWINCH and SIGCONT
  // (redraw) are handled while the window or a prompt runs. One front-end at a time.
  bool handle_signals = true;
  // The usage history the History view sums; null for the program's own store.
  UsageStore* usage_store = nullptr;
  // Today's date for the History view; empty for the local clock.
  std::function<CalendarDate()> today;
};

class TerminalUi : public UserInterface {
 public:
  // True when the window is drawn on a terminal and keys are read from it.
  virtual bool HasTerminal() const = 0;
  // What the screen shows now, one line each, as the next redraw writes it.
  virtual std::vector<std::string> ScreenLines() const = 0;
};

std::unique_ptr<TerminalUi> CreateTerminalUi(TerminalUiOptions options = {});

// Gives the terminal back as it was before a front-end took it (its mode, the whole screen as
// scroll region, the cursor shown), if one holds it now. Async-signal-safe: for the crash
// handler and for ways out that run no exit hooks.
void RestoreTerminal();

// The entry point's way out once the program has run and returned `code` (0 after a normal
// shutdown, -1 after a failed start-up). Every way out of the run has stopped and waited for
// the link, so no thread reaches the front-end any more: it goes, the terminal given back, and
// `code` is returned, for the exit hooks to follow.
int FinishProgram(std::unique_ptr<TerminalUi> ui, int code);

}  // namespace kavlen
