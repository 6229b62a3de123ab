// What the terminal front-end shows and how it reads keys, without the terminal itself: the
// main window's lines, the tray notice, and the prompts that stand for the program's dialogs
// (the connection-type chooser, the choice dialogs and the History dialog). Each prompt is fed
// one key at a time and says when it has its answer, so the same prompt runs on the UiThread
// beside the window or alone on the thread that asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/calendar_date.h"
#include "app/history.h"
#include "process/ui.h"

namespace kavlen {

// Keys: printable characters stand for themselves; the others get codes above any byte.
inline constexpr int kKeyEnter = 0x100;
inline constexpr int kKeyBackspace = 0x101;
inline constexpr int kKeyEscape = 0x102;
inline constexpr int kKeyInterrupt = 0x103;   // Ctrl-C
inline constexpr int kKeyEndOfInput = 0x104;  // Ctrl-D

// Turns the bytes read from a terminal in non-canonical mode into keys. Cursor and function
// keys arrive as escape sequences and are skipped whole, even when a sequence is split across
// reads; an escape byte that ends a read is the Escape key.
class KeyDecoder {
 public:
  std::vector<int> Feed(std::string_view bytes);

 private:
  enum class State { kText, kEscape, kSequence };
  State state_ = State::kText;
};

// The main window's contents: the controls' texts as the program last set them, which buttons
// are enabled and the bitmaps shown. Starts with the window's initial texts.
class MainWindowModel {
 public:
  MainWindowModel();

  void SetText(ControlId id, std::string_view text);
  std::string Text(ControlId id) const;
  void Enable(ControlId id, bool enabled);
  bool Enabled(ControlId id) const;
  void SetImage(ControlId id, BitmapId bitmap) { images_[id] = bitmap; }
  int Image(ControlId id) const;

  // The window as the terminal draws it, one line each.
  std::vector<std::string> Lines() const;
  // The counters on one line, for a front-end with no window to draw.
  std::string CountersLine() const;

 private:
  std::map<ControlId, std::string> texts_;
  std::map<ControlId, bool> enabled_;
  std::map<ControlId, int> images_;
};

// What a key does on the main window.
enum class WindowAction { kNone, kHistory, kTellFriends, kExit, kBanner, kMinimise, kClose };
WindowAction ActionForKey(int key);

// The one line that stands for the window while it is in the tray.
std::string TrayNotice();

// A status change as one line, for a front-end with no window to draw.
std::string StatusLine(std::string_view status);
// A message box as one clearly marked line (continuation lines indented).
std::string MessageLine(std::string_view caption, std::string_view text);

// A dialog shown as lines on the terminal and answered with keys. Every prompt ends with
// UnansweredResult once StopEvent is signalled: a program on its way out waits for no one.
class TerminalPrompt {
 public:
  virtual ~TerminalPrompt() = default;
  virtual std::vector<std::string> Lines() const = 0;
  // Takes one key. The prompt's answer once the key settles it.
  virtual std::optional<int> OnKey(int key) = 0;
  // The answer when no one can answer any more: the terminal's input ended, or the window that
  // showed the prompt went away.
  virtual int UnansweredResult() const = 0;
  // True for a prompt drawn in place of the main window rather than below it.
  virtual bool CoversWindow() const { return false; }
};

// The connection-type chooser: a device, then one of the methods ChooserMethods offers for
// it. Answers the ConnectionType, 0 for Quit.
std::unique_ptr<TerminalPrompt> MakeChooserPrompt();

// A choice dialog: one key per button. Escape closes it without a button (-1); when no one
// can answer, it gives the dialog's default answer.
std::unique_ptr<TerminalPrompt> MakeChoicePrompt(const ChoiceDialog& dialog);

// A message box: its caption, its text and one button; any key dismisses it.
std::unique_ptr<TerminalPrompt> MakeMessagePrompt(std::string_view caption, std::string_view text);

// The password dialog: the attempts remaining and the device password, typed into `text`
// (at most capacity - 1 characters) and never shown. Answers 1 for OK, -1 for Cancel, which
// also wipes what was typed; StopEvent cancels it.
std::unique_ptr<TerminalPrompt> MakePasswordPrompt(std::uint32_t attempts_remaining, char* text,
                                                   std::size_t capacity);

// The device picker (dialog 9): the names numbered from 1; typing a number selects that entry.
// Answers its position on Enter (kPickerNothingSelected when no entry is selected) and
// kPickerCancelled on Escape or when no one can answer.
std::unique_ptr<TerminalPrompt> MakeDevicePickerPrompt(std::vector<std::string> names);

// The History dialog: its texts, the two dates with a way to type new ones, and the totals.
// `store` may be null when the program has no usage history; the view then says so.
std::unique_ptr<TerminalPrompt> MakeHistoryPrompt(UsageStore* store, const CalendarDate& today);

}  // namespace kavlen
