// The terminal front-end on Linux: termios, /dev/tty, poll and signals. What the screen shows
// and what each key means are in ui/terminal/terminal_view.h; this file only moves keys in and
// lines out.
//
// Threads. The UiThread is the only reader of the terminal and the only writer of the screen
// while it runs. Other threads change the window's texts under `lock_` and mark it dirty; the
// UiThread redraws at most every kRedrawMs. A prompt asked from another thread (the chooser on
// the main thread, a help dialog on the link supervisor) is handed to the UiThread, which
// shows it below the window and hands the answer back. With no UiThread running, the asking
// thread runs the prompt on the terminal itself. Every prompt (the chooser, the dialogs, the
// message boxes, the History view) ends once StopEvent is signalled, and once the window has
// been ended no prompt takes the terminal again: a thread left running at the end finds its
// questions answered at once and the terminal already given back.
//
// Screen. The window takes the top rows; the rows below are a scroll region where the
// program's traces and messages, written to the same terminal, scroll without tearing it.
// Every redraw is one write that saves the cursor, rewrites the window's rows and puts the
// cursor back, so no other writer's text lands inside the window.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/chooser.h"
#include "app/main_window.h"
#include "app/usage_store.h"
#include "base/event.h"
#include "base/trace.h"
#include "process/state.h"
#include "ui/terminal/terminal_ui.h"
#include "ui/terminal/terminal_view.h"

namespace kavlen {
namespace {

constexpr std::uint64_t kRedrawMs = 100;
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT};

// --- Terminal mode, put back on every way out ----------------------------------------------

// The terminal in non-canonical mode and its settings from before, for the signal handlers and
// the exit hook. `raw_terminal` is -1 while no terminal is in raw mode; the outermost raw mode
// registers here, under `raw_registration`, so its settings are the ones put back.
std::atomic<int> raw_terminal{-1};
termios raw_saved_settings{};
std::mutex raw_registration;

// Octal escapes: a hex escape would swallow the digit that follows it.
const std::string kSaveCursor = "\0337";
const std::string kRestoreCursor = "\0338";
// Puts back the whole screen as scroll region and shows the cursor where it stood.
constexpr char kResetScreen[] = "\0337\033[r\0338\033[?25h";

// Async-signal-safe.
void PutTerminalBack() {
  int fd = raw_terminal.exchange(-1);
  if (fd < 0) return;
  tcsetattr(fd, TCSANOW, &raw_saved_settings);
  ssize_t ignored = write(fd, kResetScreen, sizeof kResetScreen - 1);
  (void)ignored;
}

void WriteAll(int fd, std::string_view bytes) {
  std::unique_lock<std::mutex> hold = HoldOutput();  // no trace lands inside the picture
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away: nothing more to show
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keys arrive one by one without echo; output processing stays on so that the traces' line
// ends still come out right below the window.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(PutTerminalBack); });
    {
      std::lock_guard<std::mutex> hold(raw_registration);
      if (raw_terminal.load() < 0) {
        raw_saved_settings = saved_;
        raw_terminal = fd_;
        registered_ = true;
      }
    }
    active_ = true;
    Apply();
  }
  ~RawMode() {
    if (!active_) return;
    if (registered_) {
      std::lock_guard<std::mutex> hold(raw_registration);
      int expected = fd_;
      raw_terminal.compare_exchange_strong(expected, -1);
    }
    tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Again after the process was stopped and continued: the shell may have reset the mode.
  void Apply() {
    if (!active_) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &raw);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  bool registered_ = false;
};

// --- Signals through a self-pipe ------------------------------------------------------------

int signal_pipe[2] = {-1, -1};
std::atomic<bool> signals_owned{false};
std::atomic<int> terminations_seen{0};

void OnSignal(int signal_number) {
  int saved_errno = errno;
  if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP) {
    // A second request to end while the first is still being served ends the process at
    // once, with the terminal put back first.
    if (terminations_seen.fetch_add(1) > 0) {
      PutTerminalBack();
      signal(signal_number, SIG_DFL);
      raise(signal_number);
      errno = saved_errno;
      return;
    }
  }
  unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = write(signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

// Handles the signals while it lives, for one front-end at a time. The handler only writes the
// signal's number to a pipe; the thread that owns the terminal reads it and acts.
class SignalScope {
 public:
  explicit SignalScope(bool wanted) {
    if (!wanted) return;
    bool expected = false;
    if (!signals_owned.compare_exchange_strong(expected, true)) return;
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      signals_owned = false;
      return;
    }
    Take();  // nothing left over from an earlier scope
    terminations_seen = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
      sigaction(kHandledSignals[i], &action, &previous_[i]);
    active_ = true;
  }
  ~SignalScope() {
    if (!active_) return;
    for (std::size_t i = 0; i < std::size(kHandledSignals); ++i)
      sigaction(kHandledSignals[i], &previous_[i], nullptr);
    signals_owned = false;
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  int fd() const { return active_ ? signal_pipe[0] : -1; }

  std::vector<int> Take() {
    std::vector<int> signals;
    unsigned char bytes[16];
    for (;;) {
      ssize_t n = read(signal_pipe[0], bytes, sizeof bytes);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) signals.push_back(bytes[i]);
    }
    return signals;
  }

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kHandledSignals)]{};
};

// --- The screen -----------------------------------------------------------------------------

class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}

  void Begin() {
    UpdateSize();
    WriteAll(fd_, "\x1b[?25l\x1b[H\x1b[2J");
    height_ = -1;
  }

  // The terminal changed size: lay the screen out again from a clean slate.
  void Resized() { Begin(); }

  void Draw(const std::vector<std::string>& lines) {
    int rows = rows_ > 1 ? rows_ - 1 : 1;  // at least one row stays for the traces
    int count = static_cast<int>(lines.size()) < rows ? static_cast<int>(lines.size()) : rows;
    bool relayout = count != height_;
    // Growing, the window takes rows where the cursor may stand, so the cursor goes to the
    // top of the new scroll region; otherwise it goes back where the traces left it.
    bool keep_cursor = !relayout || (height_ >= 0 && count < height_);
    std::string out = keep_cursor ? kSaveCursor : "";
    for (int i = 0; i < count; ++i) {
      out += "\x1b[" + std::to_string(i + 1) + ";1H";
      out += Clip(lines[static_cast<std::size_t>(i)]);
      out += "\x1b[K";
    }
    if (relayout) {
      for (int row = count + 1; row <= height_; ++row)
        out += "\x1b[" + std::to_string(row) + ";1H\x1b[K";
      if (count + 1 < rows_)
        out += "\x1b[" + std::to_string(count + 1) + ";" + std::to_string(rows_) + "r";
      height_ = count;
    }
    out += keep_cursor ? kRestoreCursor : "\x1b[" + std::to_string(count + 1) + ";1H";
    WriteAll(fd_, out);
  }

  // The last picture stays on the screen; the scroll region and the cursor are put back.
  void End() { WriteAll(fd_, kResetScreen); }

 private:
  void UpdateSize() {
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      rows_ = size.ws_row;
      columns_ = size.ws_col;
    }
  }

  // A line that wrapped would push every row below it down and out of place.
  std::string Clip(const std::string& line) const {
    std::size_t width = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : 1;
    return line.size() > width ? line.substr(0, width) : line;
  }

  int fd_;
  int rows_ = 24;
  int columns_ = 80;
  int height_ = -1;  // rows the window takes now; -1 before the first draw
};

// Reads what the terminal has. False when its input has ended.
bool ReadKeys(int fd, KeyDecoder& decoder, std::vector<int>* keys) {
  char bytes[256];
  ssize_t n = read(fd, bytes, sizeof bytes);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  *keys = decoder.Feed(std::string_view(bytes, static_cast<std::size_t>(n)));
  return true;
}

// --- The front-end --------------------------------------------------------------------------

class TerminalUiLinux final : public TerminalUi {
 public:
  explicit TerminalUiLinux(TerminalUiOptions options);
  ~TerminalUiLinux() override;

  bool StartUiThread() override;
  void EndMainDialog(int result) override;
  void SetText(ControlId id, std::string_view text) override;
  void SetNumber(ControlId id, unsigned value) override { SetText(id, std::to_string(value)); }
  void SetImage(ControlId id, BitmapId bitmap) override;
  void EnableControl(ControlId id, bool enabled) override;
  void MessageBox(std::string_view text, std::string_view caption, BoxIcon icon,
                  bool owned) override;
  int RunChoiceDialog(const ChoiceDialog& dialog) override;
  int RunConnectionTypeChooser() override;
  bool RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                         std::size_t capacity) override;
  int RunDevicePicker(const std::vector<std::string>& names) override;
  bool AddTrayIcon() override;
  void DeleteTrayIcon() override;

  bool HasTerminal() const override { return terminal_ >= 0; }
  std::vector<std::string> ScreenLines() const override;

 private:
  // A prompt on the screen. `answer` is set once, under lock_, by the UiThread.
  struct ShownPrompt {
    std::unique_ptr<TerminalPrompt> prompt;
    bool asked_elsewhere = false;  // a thread waits for the answer
    std::optional<int> answer;
  };
  using PromptPtr = std::shared_ptr<ShownPrompt>;

  void UiThread();
  bool TakeRequests();  // false once the window is to end
  void Compose();
  void HandleKey(int key);
  void HandleSignal(int signal_number, RawMode* raw, Screen* screen);
  void Answer(const PromptPtr& shown, int answer);
  void AnswerAllUnanswered();
  void MarkDirty();

  int RunPrompt(std::unique_ptr<TerminalPrompt> prompt);
  int RunPromptHere(TerminalPrompt& prompt);

  void WriteMessage(const std::string& line);
  // Writes whole lines to the messages' stream in one piece; messages_lock_ is held.
  void WriteLines(const std::string& lines);

  TerminalUiOptions options_;
  std::ostream& messages_;
  int terminal_ = -1;
  bool own_terminal_ = false;
  Event wake_{Event::Mode::kManualReset};

  std::mutex messages_lock_;       // taken before lock_, never while holding it
  std::string counters_reported_;  // guarded by messages_lock_

  mutable std::mutex lock_;
  std::condition_variable answered_;
  MainWindowModel window_;             // guarded by lock_
  bool dirty_ = true;                  // guarded by lock_
  bool minimised_ = false;             // guarded by lock_
  bool tray_icon_ = false;             // guarded by lock_
  bool running_ = false;               // guarded by lock_: the UiThread takes prompts
  bool end_requested_ = false;         // guarded by lock_
  int end_result_ = 0;                 // guarded by lock_
  std::deque<PromptPtr> requests_;     // guarded by lock_
  std::vector<std::string> composed_;  // guarded by lock_
  bool input_ended_ = false;           // UiThread only
  std::vector<PromptPtr> shown_;       // UiThread only, topmost last

  std::mutex thread_lock_;  // StartUiThread / EndMainDialog
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
};

TerminalUiLinux::TerminalUiLinux(TerminalUiOptions options)
    : options_(std::move(options)), messages_(options_.messages ? *options_.messages : std::cerr) {
  if (options_.terminal != TerminalUse::kNever) {
    if (options_.terminal_fd >= 0) {
      terminal_ = options_.terminal_fd;
    } else if (options_.terminal == TerminalUse::kAlways || isatty(STDIN_FILENO)) {
      terminal_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      own_terminal_ = terminal_ >= 0;
    }
    if (terminal_ >= 0 && !isatty(terminal_)) {
      if (own_terminal_) close(terminal_);
      terminal_ = -1;
      own_terminal_ = false;
    }
  }
  counters_reported_ = window_.CountersLine();
  composed_ = window_.Lines();
}

TerminalUiLinux::~TerminalUiLinux() {
  EndMainDialog(-1);
  if (own_terminal_) close(terminal_);
}

bool TerminalUiLinux::StartUiThread() {
  std::lock_guard<std::mutex> hold_thread(thread_lock_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return false;
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    end_requested_ = false;
    running_ = true;
    dirty_ = true;
  }
  wake_.Reset();
  thread_ = std::thread([this] { UiThread(); });
  return true;
}

void TerminalUiLinux::EndMainDialog(int result) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!end_requested_) end_result_ = result;
    end_requested_ = true;
  }
  wake_.Set();
  if (std::this_thread::get_id() == thread_id_.load()) return;  // the loop ends on its own
  std::lock_guard<std::mutex> hold_thread(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

void TerminalUiLinux::MarkDirty() {
  bool was_dirty;
  {
    std::lock_guard<std::mutex> hold(lock_);
    was_dirty = dirty_;
    dirty_ = true;
  }
  // One wake-up per redraw, however many packets change the counters in between.
  if (!was_dirty) wake_.Set();
}

void TerminalUiLinux::SetText(ControlId id, std::string_view text) {
  if (id == kControlStatus && terminal_ < 0) {
    // No window to draw: the status change is a line, with the counters when they moved.
    std::lock_guard<std::mutex> hold_messages(messages_lock_);
    std::string counters;
    {
      std::lock_guard<std::mutex> hold(lock_);
      counters = window_.CountersLine();
      window_.SetText(id, text);
    }
    // Written whole, in one piece: a trace from another thread never runs into it.
    std::string lines;
    if (counters != counters_reported_) {
      lines = counters + '\n';
      counters_reported_ = counters;
    }
    lines += StatusLine(text) + '\n';
    WriteLines(lines);
    MarkDirty();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_.SetText(id, text);
  }
  MarkDirty();
}

void TerminalUiLinux::SetImage(ControlId id, BitmapId bitmap) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_.SetImage(id, bitmap);
  }
  MarkDirty();
}

void TerminalUiLinux::EnableControl(ControlId id, bool enabled) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_.Enable(id, enabled);
  }
  MarkDirty();
}

void TerminalUiLinux::WriteMessage(const std::string& line) {
  std::lock_guard<std::mutex> hold(messages_lock_);
  WriteLines(line + '\n');
}

void TerminalUiLinux::WriteLines(const std::string& lines) {
  std::unique_lock<std::mutex> hold = HoldOutput();
  messages_ << lines << std::flush;
}

void TerminalUiLinux::MessageBox(std::string_view text, std::string_view caption, BoxIcon, bool) {
  // The box is also written as a line, so it outlives the window in the terminal's scrollback
  // or in the log. On a terminal it then waits for a key, as a modal box waits for its button,
  // so that the thread that showed it goes on only once the user has read it. With no terminal
  // there is no one to wait for: the program goes on at once.
  WriteMessage(MessageLine(caption, text));
  if (terminal_ >= 0) RunPrompt(MakeMessagePrompt(caption, text));
}

int TerminalUiLinux::RunChoiceDialog(const ChoiceDialog& dialog) {
  if (terminal_ < 0) {
    std::string text = dialog.text + "\nChoices:";
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
      text += (i ? " / " : " ") + dialog.buttons[i];
    bool answered = dialog.default_answer >= 0 &&
                    dialog.default_answer < static_cast<int>(dialog.buttons.size());
    text += "\nNo terminal to ask on; answered: ";
    text += answered ? dialog.buttons[static_cast<std::size_t>(dialog.default_answer)]
                     : std::string("none (closed)");
    WriteMessage(MessageLine(dialog.caption, text));
    return dialog.default_answer;
  }
  return RunPrompt(MakeChoicePrompt(dialog));
}

int TerminalUiLinux::RunConnectionTypeChooser() {
  int preset = options_.preset_connection_type;
  if (preset == kBlackBerryUsb || preset == kBlackBerryBluetooth || preset == kAndroidUsb)
    return preset;
  int result = kConnectionNone;
  if (terminal_ >= 0) {
    result = RunPrompt(MakeChooserPrompt());
  } else {
    WriteMessage(MessageLine(
        kChooserCaption,
        std::string(kChooserDevicePrompt) + "\nNo terminal to ask on; answered: " + kChooserQuit));
  }
  // Quitting the chooser, however it comes about, stops the program.
  if (result == kConnectionNone) StopEvent().Set();
  return result;
}

// One line from `fd` into `text`, without its line break; characters past the capacity are
// read and dropped. False at the end of input before any line, or when StopEvent ends the wait.
bool ReadPasswordLine(int fd, char* text, std::size_t capacity) {
  std::size_t length = 0;
  bool any = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(StopEvent().waitable().handle), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (any) {
        text[length] = '\0';
        return true;
      }
      break;
    }
    any = true;
    if (c == '\n') {
      text[length] = '\0';
      return true;
    }
    if (c != '\r' && length + 1 < capacity) text[length++] = c;
  }
  volatile char* p = text;
  for (std::size_t i = 0; i < capacity; ++i) p[i] = 0;
  return false;
}

bool TerminalUiLinux::RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                                        std::size_t capacity) {
  if (capacity == 0) return false;
  text[0] = '\0';
  if (terminal_ < 0) {
    bool from_input = options_.password_input >= 0;
    WriteMessage(MessageLine(kPasswordDialogCaption,
                             std::string(kPasswordAttemptsLabel) + " " +
                                 std::to_string(attempts_remaining) + "\n" + kPasswordLabel +
                                 (from_input ? " read from standard input"
                                             : " no terminal to ask on; answered: Cancel")));
    return from_input && ReadPasswordLine(options_.password_input, text, capacity);
  }
  return RunPrompt(MakePasswordPrompt(attempts_remaining, text, capacity)) == 1;
}

int TerminalUiLinux::RunDevicePicker(const std::vector<std::string>& names) {
  if (terminal_ >= 0) return RunPrompt(MakeDevicePickerPrompt(names));
  int pick = options_.device_pick;
  if (pick < 0 || pick >= static_cast<int>(names.size())) pick = kPickerNothingSelected;
  std::string text = "Devices:";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += "\n" + std::to_string(i + 1) + ". " + names[i];
  if (names.empty()) text += " none";
  text += "\nNo terminal to ask on; answered: ";
  text += pick < 0 ? std::string("OK with nothing selected")
                   : "OK with " + std::to_string(pick + 1) + ". " +
                         names[static_cast<std::size_t>(pick)];
  WriteMessage(MessageLine(kDevicePickerCaption, text));
  return pick;
}

bool TerminalUiLinux::AddTrayIcon() {
  std::lock_guard<std::mutex> hold(lock_);
  tray_icon_ = true;
  return true;
}

void TerminalUiLinux::DeleteTrayIcon() {
  std::lock_guard<std::mutex> hold(lock_);
  tray_icon_ = false;
}

std::vector<std::string> TerminalUiLinux::ScreenLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return composed_;
}

int TerminalUiLinux::RunPrompt(std::unique_ptr<TerminalPrompt> prompt) {
  if (StopEvent().IsSet()) return prompt->UnansweredResult();
  if (std::this_thread::get_id() != thread_id_.load()) {
    std::unique_lock<std::mutex> hold(lock_);
    // A window on its way out, or ended, takes no more questions: its terminal is in use or
    // already given back.
    if (end_requested_) return prompt->UnansweredResult();
    if (running_) {
      auto shown = std::make_shared<ShownPrompt>();
      shown->prompt = std::move(prompt);
      shown->asked_elsewhere = true;
      requests_.push_back(shown);
      hold.unlock();
      wake_.Set();
      hold.lock();
      answered_.wait(hold, [&shown] { return shown->answer.has_value(); });
      return *shown->answer;
    }
  }
  return RunPromptHere(*prompt);
}

int TerminalUiLinux::RunPromptHere(TerminalPrompt& prompt) {
  if (terminal_ < 0) return prompt.UnansweredResult();
  RawMode raw(terminal_);
  SignalScope signals(options_.handle_signals);
  Screen screen(terminal_);
  screen.Begin();
  KeyDecoder decoder;
  std::optional<int> answer;
  while (!answer) {
    screen.Draw(prompt.Lines());
    pollfd fds[3] = {{terminal_, POLLIN, 0}, {signals.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    fds[2].fd = static_cast<int>(StopEvent().waitable().handle);
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      answer = prompt.UnansweredResult();
      break;
    }
    if (fds[2].revents) {
      answer = prompt.UnansweredResult();
      break;
    }
    if (fds[1].revents) {
      for (int signal_number : signals.Take()) {
        if (signal_number == SIGTERM || signal_number == SIGHUP) {
          OnSessionEnd();
        } else if (signal_number == SIGINT) {
          answer = prompt.UnansweredResult();
        } else if (signal_number == SIGCONT) {
          raw.Apply();
          screen.Resized();
        } else if (signal_number == SIGWINCH) {
          screen.Resized();
        }
      }
      if (answer) break;
    }
    if (fds[0].revents) {
      std::vector<int> keys;
      if (!ReadKeys(terminal_, decoder, &keys)) {
        answer = prompt.UnansweredResult();
        break;
      }
      for (int key : keys) {
        answer = prompt.OnKey(key);
        if (answer) break;
      }
    }
  }
  screen.End();
  return *answer;
}

void TerminalUiLinux::Answer(const PromptPtr& shown, int answer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    shown->answer = answer;
    dirty_ = true;
  }
  std::erase(shown_, shown);
  answered_.notify_all();
}

void TerminalUiLinux::AnswerAllUnanswered() {
  std::vector<PromptPtr> open = shown_;
  for (const PromptPtr& shown : open) Answer(shown, shown->prompt->UnansweredResult());
}

bool TerminalUiLinux::TakeRequests() {
  std::vector<PromptPtr> unanswerable;
  bool keep_going;
  {
    std::lock_guard<std::mutex> hold(lock_);
    keep_going = !end_requested_;
    bool asking = false;
    for (const PromptPtr& shown : shown_) asking = asking || shown->asked_elsewhere;
    // One question from elsewhere at a time; the next waits for its answer.
    while (keep_going && !requests_.empty() && (!asking || input_ended_)) {
      PromptPtr next = requests_.front();
      requests_.pop_front();
      if (input_ended_) {
        unanswerable.push_back(next);
        continue;
      }
      shown_.push_back(next);
      minimised_ = false;
      dirty_ = true;
      asking = true;
    }
  }
  for (const PromptPtr& shown : unanswerable) {
    shown_.push_back(shown);
    Answer(shown, shown->prompt->UnansweredResult());
  }
  return keep_going;
}

void TerminalUiLinux::Compose() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dirty_ = false;
    if (minimised_ && shown_.empty())
      lines = {TrayNotice()};
    else
      lines = window_.Lines();
  }
  for (const PromptPtr& shown : shown_) {
    std::vector<std::string> prompt_lines = shown->prompt->Lines();
    if (shown->prompt->CoversWindow()) {
      lines = std::move(prompt_lines);
    } else {
      lines.emplace_back();
      lines.insert(lines.end(), prompt_lines.begin(), prompt_lines.end());
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  composed_ = std::move(lines);
}

void TerminalUiLinux::HandleKey(int key) {
  if (!shown_.empty()) {
    PromptPtr top = shown_.back();
    if (std::optional<int> answer = top->prompt->OnKey(key)) {
      Answer(top, *answer);
    } else {
      std::lock_guard<std::mutex> hold(lock_);
      dirty_ = true;
    }
    return;
  }
  bool history_enabled, exit_enabled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dirty_ = true;
    if (minimised_) {
      minimised_ = false;  // any key brings the window back from the tray
      return;
    }
    history_enabled = window_.Enabled(kButtonHistory);
    exit_enabled = window_.Enabled(kButtonExit);
  }
  switch (ActionForKey(key)) {
    case WindowAction::kHistory:
      if (history_enabled) {
        auto shown = std::make_shared<ShownPrompt>();
        UsageStore* store = options_.usage_store ? options_.usage_store : TheUsageStore();
        CalendarDate today = options_.today ? options_.today() : LocalToday();
        shown->prompt = MakeHistoryPrompt(store, today);
        shown_.push_back(shown);
      }
      break;
    case WindowAction::kTellFriends:
      OnMainWindowCommand(kButtonTellFriends);
      break;
    case WindowAction::kExit:
      // A disabled Exit button cannot be pressed again.
      if (exit_enabled) OnMainWindowCommand(kButtonExit);
      break;
    case WindowAction::kBanner:
      OnBannerClick(kBannerLinkStart + 1);
      break;
    case WindowAction::kMinimise: {
      std::lock_guard<std::mutex> hold(lock_);
      minimised_ = true;
      break;
    }
    case WindowAction::kClose: {
      OnMainWindowClose();
      std::lock_guard<std::mutex> hold(lock_);
      if (!end_requested_) end_result_ = 0;
      end_requested_ = true;
      break;
    }
    case WindowAction::kNone:
      break;
  }
}

void TerminalUiLinux::HandleSignal(int signal_number, RawMode* raw, Screen* screen) {
  switch (signal_number) {
    case SIGTERM:
    case SIGHUP:
      OnSessionEnd();
      break;
    case SIGINT: {
      OnMainWindowClose();
      std::lock_guard<std::mutex> hold(lock_);
      if (!end_requested_) end_result_ = 0;
      end_requested_ = true;
      break;
    }
    case SIGCONT:
      if (raw) raw->Apply();
      [[fallthrough]];
    case SIGWINCH:
      if (screen) screen->Resized();
      {
        std::lock_guard<std::mutex> hold(lock_);
        dirty_ = true;
      }
      break;
    default:
      break;
  }
}

void TerminalUiLinux::UiThread() {
  thread_id_ = std::this_thread::get_id();
  std::optional<RawMode> raw;
  std::optional<Screen> screen;
  if (terminal_ >= 0) {
    raw.emplace(terminal_);
    screen.emplace(terminal_);
    screen->Begin();
  }
  SignalScope signals(options_.handle_signals);
  KeyDecoder decoder;
  input_ended_ = terminal_ < 0;
  std::uint64_t last_draw = 0;
  bool first = true;

  while (TakeRequests()) {
    bool dirty;
    {
      std::lock_guard<std::mutex> hold(lock_);
      dirty = dirty_;
    }
    int timeout = -1;
    std::uint64_t now = MonotonicMs();
    if (dirty) {
      if (first || now - last_draw >= kRedrawMs) {
        Compose();
        if (screen) screen->Draw(ScreenLines());
        last_draw = now;
        if (first) {
          // The window is up: everyone who shows status may now reach it.
          first = false;
          MainWindowHandle = this;
        }
      } else {
        timeout = static_cast<int>(kRedrawMs - (now - last_draw));
      }
    }

    // StopEvent stays signalled once set, so it is watched only while a prompt is shown.
    pollfd fds[4] = {
        {static_cast<int>(wake_.waitable().handle), POLLIN, 0},
        {input_ended_ ? -1 : terminal_, POLLIN, 0},
        {signals.fd(), POLLIN, 0},
        {shown_.empty() ? -1 : static_cast<int>(StopEvent().waitable().handle), POLLIN, 0},
    };
    if (poll(fds, 4, timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) wake_.Reset();
    if (fds[2].revents) {
      for (int signal_number : signals.Take())
        HandleSignal(signal_number, raw ? &*raw : nullptr, screen ? &*screen : nullptr);
    }
    if (fds[3].revents) AnswerAllUnanswered();
    if (fds[1].revents) {
      std::vector<int> keys;
      if (!ReadKeys(terminal_, decoder, &keys)) {
        // No one can answer any more: the window stays, the questions get their defaults.
        input_ended_ = true;
        AnswerAllUnanswered();
      }
      for (int key : keys) HandleKey(key);
    }
  }

  {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = false;
    for (const PromptPtr& waiting : requests_) shown_.push_back(waiting);
    requests_.clear();
  }
  AnswerAllUnanswered();
  UserInterface* self = this;
  MainWindowHandle.compare_exchange_strong(self, nullptr);
  Compose();
  if (screen) {
    screen->Draw(ScreenLines());
    screen->End();
  } else {
    std::lock_guard<std::mutex> hold_messages(messages_lock_);
    std::string counters;
    {
      std::lock_guard<std::mutex> hold(lock_);
      counters = window_.CountersLine();
    }
    WriteLines(counters + '\n');
    counters_reported_ = counters;
  }
  thread_id_ = std::thread::id();
}

}  // namespace

void RestoreTerminal() {
  PutTerminalBack();
}

int FinishProgram(std::unique_ptr<TerminalUi> ui, int code) {
  SetUserInterface(nullptr);
  ui.reset();
  RestoreTerminal();
  return code;
}

std::unique_ptr<TerminalUi> CreateTerminalUi(TerminalUiOptions options) {
  return std::make_unique<TerminalUiLinux>(std::move(options));
}

}  // namespace kavlen
