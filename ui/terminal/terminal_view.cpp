/*
 * Draws the main window and the dialogs as lines of text, and turns terminal input into dialog
 * answers and window actions. KeyDecoder::Feed converts raw bytes into the key codes that the
 * prompts and ActionForKey understand. Each prompt keeps its own state: OnKey changes it and
 * returns a result once the dialog is finished, or nullopt to stay open, while Lines builds the
 * picture afresh from that state. UnansweredResult gives the value to use when no key settles the
 * dialog. The prompt classes are local to this code, so callers get them through the Make
 * functions and see only TerminalPrompt.
 */
#include "ui/terminal/terminal_view.h"

#include <cctype>

#include "app/chooser.h"
#include "app/main_window.h"
#include "process/state.h"

namespace kavlen {
namespace {

// Column width reserved for labels by Field. With the two-space indent and the separating space,
// values start after 24 characters.
constexpr std::size_t kLabelWidth = 21;
constexpr std::size_t kWindowWidth = 44;

std::string Rule() {
  return std::string(kWindowWidth, '-');
}

// "  Label:            value", the values lined up in one column.
std::string Field(std::string_view label, std::string_view value) {
  std::string line = "  ";
  line += label;
  // The size test keeps the unsigned subtraction from wrapping. "Status:" has 7 characters and
  // gets 14 spaces; a label longer than 21 gets none and pushes its value to the right.
  if (label.size() < kLabelWidth) line.append(kLabelWidth - label.size(), ' ');
  line += ' ';
  line += value;
  return line;
}

// Gives "[h] History" for an enabled button and "[-] History" for a disabled one, so the label
// stays readable while the key is withheld.
std::string Button(char key, std::string_view label, bool enabled = true) {
  std::string text = "[";
  text += enabled ? key : '-';
  text += "] ";
  text += label;
  return text;
}

// Splits at '\n' and drops every '\r', so both line-ending styles give the same result. Blank
// lines in the middle are kept.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A trailing newline adds no empty last line: "a\nb\n" gives two lines. Empty text still gives
  // one empty line, so the result is never empty.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// A digit key as a 0-based list index, or -1.
int DigitIndex(int key) {
  return key >= '1' && key <= '9' ? key - '1' : -1;
}

// Escape is left out on purpose: the chooser uses it to go back a step, not to quit.
bool IsQuitKey(int key) {
  return key == 'q' || key == 'Q' || key == kKeyInterrupt || key == kKeyEndOfInput;
}

// Works in two steps that share device_. While it is -1, digits pick a device; afterwards they
// pick one of that device's methods, and only that second pick ends the prompt with a result.
class ChooserPrompt : public TerminalPrompt {
 public:
  std::vector<std::string> Lines() const override {
    std::vector<std::string> lines = {kChooserCaption, kChooserDevicePrompt};
    const std::vector<std::string>& devices = ChooserDevices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // Key numbers are drawn only on the list that currently takes digits. Once a device is
      // chosen, the device list loses its numbers and marks the choice with ">".
      if (device_ < 0)
        lines.push_back("  " + Button(static_cast<char>('1' + i), devices[i]));
      else
        lines.push_back((static_cast<int>(i) == device_ ? "  >  " : "     ") + devices[i]);
    }
    if (device_ >= 0) {
      lines.push_back(kChooserMethodPrompt);
      std::vector<std::string> methods = ChooserMethods(device_);
      for (std::size_t i = 0; i < methods.size(); ++i)
        lines.push_back("  " + Button(static_cast<char>('1' + i), methods[i]));
      lines.push_back("  " + Button('q', kChooserQuit) + "   [Esc] another device");
    } else {
      lines.push_back("  " + Button('q', kChooserQuit));
    }
    return lines;
  }

  std::optional<int> OnKey(int key) override {
    // Tested before the step is looked at, so the quit keys work with or without a device chosen.
    if (IsQuitKey(key)) return kConnectionNone;
    int index = DigitIndex(key);
    if (device_ < 0) {
      // A digit beyond the list is ignored. A valid one only moves to the method step, so the
      // prompt stays open.
      if (index >= 0 && index < static_cast<int>(ChooserDevices().size())) device_ = index;
      return std::nullopt;
    }
    if (key == kKeyEscape || key == kKeyBackspace) {
      // Deselecting the device takes the method list away with it.
      device_ = -1;
      return std::nullopt;
    }
    // Bounded by the chosen device's own method list, since ChooserMethods is asked per device.
    if (index >= 0 && index < static_cast<int>(ChooserMethods(device_).size()))
      return ChooserResult(device_, index);
    return std::nullopt;
  }

  int UnansweredResult() const override { return kConnectionNone; }

 private:
  int device_ = -1;
};

// Shows a text with numbered buttons and answers with the 0-based index of the one pressed. It
// holds its own copy of the dialog, so the caller's object need not outlive it.
class ChoicePrompt : public TerminalPrompt {
 public:
  explicit ChoicePrompt(const ChoiceDialog& dialog) : dialog_(dialog) {}

  std::vector<std::string> Lines() const override {
    std::vector<std::string> lines;
    if (!dialog_.caption.empty()) lines.push_back(dialog_.caption);
    for (std::string& line : SplitLines(dialog_.text)) lines.push_back(std::move(line));
    std::string buttons = " ";
    // DigitIndex knows only the keys 1 to 9, so no further button is drawn with a key.
    for (std::size_t i = 0; i < dialog_.buttons.size() && i < 9; ++i)
      buttons += "  " + Button(static_cast<char>('1' + i), dialog_.buttons[i]);
    buttons += "   [Esc] Close";
    lines.push_back(buttons);
    return lines;
  }

  std::optional<int> OnKey(int key) override {
    int index = DigitIndex(key);
    if (index >= 0 && index < static_cast<int>(dialog_.buttons.size())) return index;
    if (key == kKeyEscape || key == kKeyInterrupt) return -1;  // closed without a button
    // End of input is not a decision by the user, so it gives the dialog's default answer, as
    // UnansweredResult does, instead of the -1 for closing.
    if (key == kKeyEndOfInput) return dialog_.default_answer;
    return std::nullopt;
  }

  int UnansweredResult() const override { return dialog_.default_answer; }

 private:
  ChoiceDialog dialog_;
};

// Breaks a line at spaces so that no piece is longer than `width`, where it can.
std::vector<std::string> Wrap(const std::string& line, std::size_t width) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (line.size() - start > width) {
    // The search starts at start + width, one past the last allowed character, so a piece may be
    // exactly width long. With width 5, "hello world" breaks at index 5 into "hello" and "world".
    std::size_t space = line.rfind(' ', start + width);
    // With no space in reach the loop stops and the remainder goes out as one overlong piece,
    // because words are not cut. The test also guarantees that start moves forward on each pass.
    if (space == std::string::npos || space <= start) break;
    pieces.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  pieces.push_back(line.substr(start));
  return pieces;
}

// Any key closes the box with 0, the same value as when it goes unanswered, so the result carries
// no choice.
class MessagePrompt : public TerminalPrompt {
 public:
  MessagePrompt(std::string_view caption, std::string_view text) : caption_(caption), text_(text) {}

  std::vector<std::string> Lines() const override {
    // Box texts are long single lines; a line wider than the terminal would be cut.
    constexpr std::size_t kTextWidth = 72;
    std::vector<std::string> lines;
    if (!caption_.empty()) lines.push_back(caption_);
    for (const std::string& line : SplitLines(text_))
      for (std::string& piece : Wrap(line, kTextWidth)) lines.push_back("  " + piece);
    lines.push_back("   [any key] OK");
    return lines;
  }

  std::optional<int> OnKey(int) override { return 0; }
  int UnansweredResult() const override { return 0; }

 private:
  std::string caption_;
  std::string text_;
};

// The password dialog. The typed characters go straight into the caller's buffer and are
// never drawn: the line shows only that something was typed. Cancel wipes what was typed.
class PasswordPrompt : public TerminalPrompt {
 public:
  // Keeps the pointer without owning the buffer, which must stay valid for as long as the prompt
  // is used. The capacity counts the terminating zero.
  PasswordPrompt(std::uint32_t attempts, char* text, std::size_t capacity)
      : attempts_(attempts), text_(text), capacity_(capacity) {
    // Ends the text at once, so a buffer with old content reads as empty even if nothing is typed.
    // With capacity 0 the buffer is never touched.
    if (capacity_) text_[0] = '\0';
  }

  std::vector<std::string> Lines() const override {
    return {kPasswordDialogCaption,
            Rule(),
            Field(kPasswordAttemptsLabel, std::to_string(attempts_)),
            Field(kPasswordLabel, length_ ? "(typed, not shown)" : ""),
            "  [Enter] OK   [Esc] Cancel",
            Rule()};
  }

  std::optional<int> OnKey(int key) override {
    if (key == kKeyEnter) return 1;
    if (key == kKeyEscape || key == kKeyInterrupt || key == kKeyEndOfInput) return Cancel();
    if (key == kKeyBackspace) {
      // Overwrites the removed character itself, so it does not linger in the buffer and the text
      // stays terminated.
      if (length_) text_[--length_] = '\0';
      return std::nullopt;
    }
    // Characters past the edit's 1023 are not taken.
    if (key >= 0x20 && key < 0x100 && key != 0x7F && length_ + 1 < capacity_) {
      // There is always room for the terminator here: a capacity of 8 accepts 7 characters and
      // ignores the rest.
      text_[length_++] = static_cast<char>(key);
      text_[length_] = '\0';
    }
    return std::nullopt;
  }

  // Going unanswered must wipe the buffer as Cancel does. As this method is const, Cancel is const
  // too and length_ is mutable.
  int UnansweredResult() const override { return Cancel(); }

 private:
  int Cancel() const {
    // Nothing here reads the buffer after the wipe, so plain writes could be optimised away;
    // volatile makes the compiler carry them out. The loop covers the full capacity, not just
    // length_.
    volatile char* p = text_;
    for (std::size_t i = 0; i < capacity_; ++i) p[i] = 0;
    length_ = 0;
    return -1;
  }

  std::uint32_t attempts_;
  char* text_;
  std::size_t capacity_;
  mutable std::size_t length_ = 0;
};

// The device picker: the list with a number per entry. Digits type the number of the entry to
// select, Backspace takes one back; Enter is OK (with nothing selected when no number names an
// entry), Escape is Cancel.
class DevicePickerPrompt : public TerminalPrompt {
 public:
  explicit DevicePickerPrompt(std::vector<std::string> names) : names_(std::move(names)) {}

  std::vector<std::string> Lines() const override {
    std::vector<std::string> lines = {kDevicePickerCaption, Rule()};
    if (names_.empty()) lines.push_back("  (no device found)");
    for (std::size_t i = 0; i < names_.size(); ++i)
      lines.push_back("  " + std::to_string(i + 1) + ". " + names_[i]);
    int selected = Selected();
    // Shows "none" while the typed number matches no entry, so the line agrees with what Enter
    // would return.
    lines.push_back(Field("Selected:", selected < 0 ? "none" : typed_));
    lines.push_back("  [number] select   [Enter] OK   [Esc] Cancel");
    lines.push_back(Rule());
    return lines;
  }

  std::optional<int> OnKey(int key) override {
    if (key == kKeyEnter) {
      int selected = Selected();
      // The result is the 0-based position, one less than the number on the screen. Typing 2 and
      // Enter returns 1.
      return selected < 0 ? kPickerNothingSelected : selected;
    }
    if (key == kKeyEscape || key == kKeyInterrupt || key == kKeyEndOfInput) return kPickerCancelled;
    if (key == kKeyBackspace) {
      if (!typed_.empty()) typed_.pop_back();
    } else if (key >= '0' && key <= '9' && typed_.size() < 4) {
      // Only digits, and at most four, get into typed_. Selected relies on this: std::stoi can
      // then neither fail to parse nor overflow.
      typed_ += static_cast<char>(key);
    }
    return std::nullopt;
  }

  int UnansweredResult() const override { return kPickerCancelled; }
  bool CoversWindow() const override { return true; }

 private:
  // The 0-based position the typed number names, or -1.
  int Selected() const {
    if (typed_.empty()) return -1;
    int number = std::stoi(typed_);
    // With three entries, "12" names nothing and gives -1; Backspace leaves "1", which gives 0. A
    // lone "0" gives -1 as well.
    return number >= 1 && number <= static_cast<int>(names_.size()) ? number - 1 : -1;
  }

  std::vector<std::string> names_;
  std::string typed_;
};

// Has two modes, told apart by editing_. While it is 0, keys work the buttons; otherwise every key
// goes to Edit and none can close the prompt. start_ and end_ are the dates drawn, kept here so
// that the prompt also works without a store.
class HistoryPrompt : public TerminalPrompt {
 public:
  HistoryPrompt(UsageStore* store, const CalendarDate& today)
      : start_(OneMonthBack(today)), end_(today) {
    if (store) {
      // The dialog decides its own initial range, so both dates are read back from it and replace
      // the one-month default.
      dialog_.emplace(*store, today);
      start_ = dialog_->start();
      end_ = dialog_->end();
    } else {
      note_ = "The usage history is not available.";
    }
  }

  std::vector<std::string> Lines() const override {
    // Without a store there is no dialog, and the totals are drawn from empty sums.
    HistoryTotalsText totals = dialog_ ? dialog_->totals() : FormatTotals(UsageSums{});
    std::vector<std::string> lines = {kHistoryCaption, Rule(), kHistoryDatesGroup};
    lines.push_back(Field(kHistoryStartLabel, DateText(kControlStartCalendar, start_)));
    lines.push_back(Field(kHistoryEndLabel, DateText(kControlEndCalendar, end_)));
    lines.push_back(kHistoryTotalsGroup);
    lines.push_back(Field(kHistoryPacketsSentLabel, totals.packets_sent));
    lines.push_back(Field(kHistoryPacketsReceivedLabel, totals.packets_received));
    lines.push_back(Field(kHistoryDataSentLabel, totals.data_sent));
    lines.push_back(Field(kHistoryDataReceivedLabel, totals.data_received));
    if (!note_.empty()) lines.push_back("  " + note_);
    if (editing_)
      lines.push_back("  Type the date as YYYY-MM-DD.   [Enter] Set   [Esc] Cancel");
    else
      lines.push_back("  " + Button('s', kHistoryStartLabel) + "   " +
                      Button('e', kHistoryEndLabel) + "   " + Button(OkKey(), OkLabel()));
    lines.push_back(Rule());
    return lines;
  }

  std::optional<int> OnKey(int key) override {
    if (editing_) {
      Edit(key);
      return std::nullopt;
    }
    // s and e are tested before the OK key, so an OK label whose ampersand marks either letter
    // could not be pressed by that letter.
    if (key == 's' || key == 'S') {
      BeginEdit(kControlStartCalendar, start_);
    } else if (key == 'e' || key == 'E') {
      BeginEdit(kControlEndCalendar, end_);
    } else if (key == OkKey() || key == std::toupper(OkKey()) || key == kKeyEnter) {
      // If the dialog gives no result for OK, 0 is returned, so the prompt closes in either case.
      return dialog_ ? dialog_->Command(kButtonHistoryOk).value_or(0) : 0;
    } else if (key == kKeyEscape || key == kKeyInterrupt || key == 'q' || key == 'Q') {
      return dialog_ ? dialog_->Close() : 0;
    }
    return std::nullopt;
  }

  int UnansweredResult() const override { return 0; }
  bool CoversWindow() const override { return true; }

 private:
  // "&OK": the letter after the ampersand is the button's key.
  static char OkKey() {
    std::string_view label = kHistoryOkButton;
    std::size_t amp = label.find('&');
    // Falls back to 'o' when the label has no ampersand or ends with it. The result is lowercase,
    // and OnKey also compares with its uppercase form.
    char key = amp != std::string_view::npos && amp + 1 < label.size() ? label[amp + 1] : 'o';
    return static_cast<char>(std::tolower(static_cast<unsigned char>(key)));
  }
  static std::string OkLabel() {
    std::string label;
    for (char c : std::string_view(kHistoryOkButton))
      if (c != '&') label += c;
    return label;
  }

  std::string DateText(ControlId calendar, const CalendarDate& date) const {
    // Only the date being edited shows the typed text, with "_" as a cursor. Since 0 means no
    // editing, no calendar may have the id 0.
    if (editing_ != calendar) return FormatDate(date);
    return typed_ + "_";
  }

  // Editing starts from the current date instead of an empty field. Edit holds at most 10
  // characters, so a date of that length must be shortened with Backspace before new digits are
  // taken. Any earlier error note disappears here.
  void BeginEdit(ControlId calendar, const CalendarDate& current) {
    editing_ = calendar;
    typed_ = FormatDate(current);
    note_.clear();
  }

  void Edit(int key) {
    if (key == kKeyEscape || key == kKeyInterrupt) {
      // Leaves start_ and end_ as they were; the typed text is simply no longer shown.
      editing_ = 0;
    } else if (key == kKeyBackspace) {
      if (!typed_.empty()) typed_.pop_back();
    } else if ((std::isdigit(key) || key == '-') && typed_.size() < 10) {
      typed_ += static_cast<char>(key);
    } else if (key == kKeyEnter) {
      std::optional<CalendarDate> date = ParseDate(typed_);
      // Remembered before editing_ is cleared, because the code below still has to know which date
      // was typed.
      ControlId calendar = editing_;
      editing_ = 0;
      if (!date) {
        // A bad date also ends the editing. The old date stays in place, and the note remains
        // until the next edit begins.
        note_ = "Not a date: \"" + typed_ + "\"; dates are written YYYY-MM-DD.";
        return;
      }
      (calendar == kControlStartCalendar ? start_ : end_) = *date;
      // Passes the new date to the dialog, whose totals are what Lines shows on the next drawing.
      if (dialog_) dialog_->SelectDate(calendar, *date);
    }
  }

  std::optional<HistoryDialog> dialog_;
  CalendarDate start_;
  CalendarDate end_;
  ControlId editing_ = 0;  // the calendar whose date is being typed, or 0
  std::string typed_;
  std::string note_;
};

}  // namespace

// Decodes one chunk of input into key codes. Arrow keys and other escape sequences are swallowed
// whole, and unlisted control bytes and bytes from 0x80 up give no key. state_ survives the call,
// so a sequence begun in one chunk can end in the next.
std::vector<int> KeyDecoder::Feed(std::string_view bytes) {
  std::vector<int> keys;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::kEscape:
        if (c == '[' || c == 'O') {
          // ESC followed by [ or O opens a sequence. For ESC [ A, the A is its final byte and
          // never becomes a letter key.
          state_ = State::kSequence;
          continue;
        }
        keys.push_back(kKeyEscape);
        state_ = State::kText;
        // Leaves the switch, not the loop, so this byte is decoded below. ESC x gives Escape and
        // then x, and a second ESC opens a new escape.
        break;  // the byte after a lone escape is a key of its own
      case State::kSequence:
        // Parameters and intermediates run up to a final byte in 0x40..0x7e.
        if (c >= 0x40 && c <= 0x7e) state_ = State::kText;
        continue;
      case State::kText:
        break;
    }
    if (c == 0x1b) {
      state_ = State::kEscape;
    } else if (c == '\r' || c == '\n') {
      keys.push_back(kKeyEnter);
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back(kKeyBackspace);
    } else if (c == 0x03) {
      keys.push_back(kKeyInterrupt);
    } else if (c == 0x04) {
      keys.push_back(kKeyEndOfInput);
    } else if (c >= 0x20 && c < 0x7f) {
      keys.push_back(c);
    }
  }
  // An ESC at the end of a chunk is taken as the Escape key at once, without waiting for more
  // input. A sequence must therefore arrive with its first two bytes in the same call.
  if (state_ == State::kEscape) {
    keys.push_back(kKeyEscape);
    state_ = State::kText;
  }
  return keys;
}

// Sets the values shown before any update arrives. No button gets an entry in enabled_, so all
// start out enabled.
MainWindowModel::MainWindowModel()
    : texts_{{kControlPhoneType, "BlackBerry"}, {kControlConnectionText, ""},
             {kControlPacketsSent, "0"},        {kControlPacketsReceived, "0"},
             {kControlDataSent, "0"},           {kControlDataReceived, "0"},
             {kControlStatus, "Disconnected"},  {kControlVersion, kVersionText}},
      images_{{kControlConnectionIcon, kBitmapNoConnection}} {}

void MainWindowModel::SetText(ControlId id, std::string_view text) {
  texts_[id] = text;
}

// An id that was never set reads as empty text, and the lookup adds no entry to the map.
std::string MainWindowModel::Text(ControlId id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string() : it->second;
}

void MainWindowModel::Enable(ControlId id, bool enabled) {
  enabled_[id] = enabled;
}

bool MainWindowModel::Enabled(ControlId id) const {
  auto it = enabled_.find(id);
  // A missing entry counts as enabled, so only controls that were explicitly disabled are off.
  return it == enabled_.end() || it->second;
}

int MainWindowModel::Image(ControlId id) const {
  auto it = images_.find(id);
  return it == images_.end() ? 0 : it->second;
}

std::vector<std::string> MainWindowModel::Lines() const {
  // The version is padded on the left to end at the window's right edge: 5 characters get 39
  // spaces. A text wider than the window gets none, which also avoids unsigned wrap-around.
  std::string version = Text(kControlVersion);
  std::string version_line =
      std::string(version.size() < kWindowWidth ? kWindowWidth - version.size() : 0, ' ') + version;
  return {
      kMainWindowCaption,
      Rule(),
      Field("Smart Phone:", Text(kControlPhoneType)),
      Field("Connection Type:", Text(kControlConnectionText)),
      Field("Packets Sent:", Text(kControlPacketsSent)),
      Field("Packets Received:", Text(kControlPacketsReceived)),
      Field("Data Sent (MB):", Text(kControlDataSent)),
      Field("Data Received (MB):", Text(kControlDataReceived)),
      Field("Status:", Text(kControlStatus)),
      version_line,
      "  " + Button('h', "History", Enabled(kButtonHistory)) + "   " +
          Button('t', "Tell Friends", Enabled(kButtonTellFriends)) + "   " +
          Button('x', "Exit", Enabled(kButtonExit)),
      "  " + Button('b', "Support") + "   " + Button('m', "Minimise") + "   " +
          Button('q', "Close"),
      Rule(),
  };
}

std::string MainWindowModel::CountersLine() const {
  return "Packets Sent: " + Text(kControlPacketsSent) +
         ", Packets Received: " + Text(kControlPacketsReceived) +
         ", Data Sent (MB): " + Text(kControlDataSent) +
         ", Data Received (MB): " + Text(kControlDataReceived);
}

// Maps the key letters drawn by MainWindowModel::Lines, in either case, to actions; the two must
// be changed together. The enabled state of a button is not consulted here.
WindowAction ActionForKey(int key) {
  switch (key) {
    case 'h':
    case 'H':
      return WindowAction::kHistory;
    case 't':
    case 'T':
      return WindowAction::kTellFriends;
    case 'x':
    case 'X':
      return WindowAction::kExit;
    case 'b':
    case 'B':
      return WindowAction::kBanner;
    case 'm':
    case 'M':
      return WindowAction::kMinimise;
    case 'q':
    case 'Q':
    case kKeyInterrupt:
      return WindowAction::kClose;
    default:
      return WindowAction::kNone;
  }
}

std::string TrayNotice() {
  return std::string(kProductName) + " is in the tray: press any key to show the window.";
}

std::string StatusLine(std::string_view status) {
  return "Status: " + std::string(status);
}

// Writes a message box as plain text. Further lines of the text are indented by four spaces, so
// they read as part of the same message; an empty caption leaves out its colon too.
std::string MessageLine(std::string_view caption, std::string_view text) {
  std::string line = "[" + std::string(kProductName) + " message] ";
  if (!caption.empty()) {
    line += caption;
    line += ": ";
  }
  std::vector<std::string> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) line += "\n    ";
    line += lines[i];
  }
  return line;
}

std::unique_ptr<TerminalPrompt> MakeChooserPrompt() {
  return std::make_unique<ChooserPrompt>();
}

// The returned prompt writes into the caller's buffer, so the buffer has to outlive it.
std::unique_ptr<TerminalPrompt> MakePasswordPrompt(std::uint32_t attempts_remaining, char* text,
                                                   std::size_t capacity) {
  return std::make_unique<PasswordPrompt>(attempts_remaining, text, capacity);
}

std::unique_ptr<TerminalPrompt> MakeDevicePickerPrompt(std::vector<std::string> names) {
  return std::make_unique<DevicePickerPrompt>(std::move(names));
}

std::unique_ptr<TerminalPrompt> MakeChoicePrompt(const ChoiceDialog& dialog) {
  return std::make_unique<ChoicePrompt>(dialog);
}

std::unique_ptr<TerminalPrompt> MakeMessagePrompt(std::string_view caption, std::string_view text) {
  return std::make_unique<MessagePrompt>(caption, text);
}

// The store may be null; the prompt then opens with a note and empty totals.
std::unique_ptr<TerminalPrompt> MakeHistoryPrompt(UsageStore* store, const CalendarDate& today) {
  return std::make_unique<HistoryPrompt>(store, today);
}

}  // namespace kavlen
