/*
 * Installs itself as the process's user interface, records what the program shows and answers its
 * dialogs from queues the test has filled. lock_ guards the records and queues, because the
 * program may call from its own threads while the test reads; the getters hand out copies. A test
 * queues its answers before the code under test asks, then reads the records or polls them with
 * the WaitFor methods.
 */
#include "tests/fakes/recording_ui.h"

#include <algorithm>
#include <cstring>

#include "base/event.h"

namespace kavlen {

RecordingUi::RecordingUi(bool window) {
  SetUserInterface(this);
  if (window) MainWindowHandle = this;
}

RecordingUi::~RecordingUi() {
  // compare_exchange_strong clears the handle only if it still names this object, and overwrites
  // its first argument when it does not, so it is given a copy of this.
  UserInterface* self = this;
  MainWindowHandle.compare_exchange_strong(self, nullptr);
  if (Ui() == this) SetUserInterface(nullptr);
}

bool RecordingUi::StartUiThread() {
  Log("ui-thread");
  // A scripted failure is still logged but leaves MainWindowHandle as it was.
  if (start_ui_fails_) return false;
  MainWindowHandle = this;
  return true;
}

void RecordingUi::EndMainDialog(int result) {
  Log("end:" + std::to_string(result));
  UserInterface* self = this;
  MainWindowHandle.compare_exchange_strong(self, nullptr);
}

void RecordingUi::SetText(ControlId id, std::string_view text) {
  std::function<void(ControlId, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The hook is copied under the lock and run without it, so it may call back into this object;
    // lock_ is not recursive.
    hook = on_text_;
  }
  // Before the text is recorded: a test that waits for the text finds what the hook saw.
  if (hook) hook(id, std::string(text));
  std::lock_guard<std::mutex> hold(lock_);
  texts_[id].emplace_back(text);
}

void RecordingUi::set_on_text(std::function<void(ControlId, const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  on_text_ = std::move(hook);
}

void RecordingUi::SetNumber(ControlId id, unsigned value) {
  // Going through SetText takes the number to the hook and the history too, as decimal text.
  SetText(id, std::to_string(value));
}

void RecordingUi::SetImage(ControlId id, BitmapId bitmap) {
  std::lock_guard<std::mutex> hold(lock_);
  images_[id] = bitmap;
}

void RecordingUi::EnableControl(ControlId id, bool enabled) {
  std::lock_guard<std::mutex> hold(lock_);
  enabled_[id] = enabled;
}

void RecordingUi::MessageBox(std::string_view text, std::string_view caption, BoxIcon icon,
                             bool owned) {
  std::lock_guard<std::mutex> hold(lock_);
  boxes_.push_back({std::string(text), std::string(caption), icon, owned});
}

int RecordingUi::RunChoiceDialog(const ChoiceDialog& dialog) {
  std::lock_guard<std::mutex> hold(lock_);
  dialogs_.push_back(dialog);
  // With nothing queued the dialog is still recorded and the answer is -1.
  if (choices_.empty()) return -1;
  int answer = choices_.front();
  choices_.pop_front();
  return answer;
}

bool RecordingUi::RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                                    std::size_t capacity) {
  std::optional<std::string> answer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    password_dialogs_.push_back(attempts_remaining);
    if (!passwords_.empty()) {
      answer = std::move(passwords_.front());
      passwords_.pop_front();
    }
  }
  // An empty queue and a queued nullopt both act as a cancelled dialog. Capacity 0 has to be
  // caught here, since capacity - 1 would wrap around.
  if (!answer || capacity == 0) return false;
  // Cuts the answer to leave room for the terminator: with capacity 8, ten characters become
  // seven.
  std::size_t length = std::min(answer->size(), capacity - 1);
  std::memcpy(text, answer->data(), length);
  text[length] = '\0';
  return true;
}

void RecordingUi::QueuePassword(std::optional<std::string> answer) {
  std::lock_guard<std::mutex> hold(lock_);
  passwords_.push_back(std::move(answer));
}

std::vector<std::uint32_t> RecordingUi::PasswordDialogs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return password_dialogs_;
}

int RecordingUi::RunConnectionTypeChooser() {
  Log("chooser");
  return chooser_result_;
}

bool RecordingUi::AddTrayIcon() {
  Log("tray+");
  return true;
}

void RecordingUi::DeleteTrayIcon() {
  Log("tray-");
}

int RecordingUi::RunDevicePicker(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> hold(lock_);
  pickers_.push_back(names);
  // A test that expects a choice has to queue it first; an unqueued picker counts as cancelled.
  if (picks_.empty()) return kPickerCancelled;
  int answer = picks_.front();
  picks_.pop_front();
  return answer;
}

void RecordingUi::QueuePick(int answer) {
  std::lock_guard<std::mutex> hold(lock_);
  picks_.push_back(answer);
}

std::vector<std::vector<std::string>> RecordingUi::Pickers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pickers_;
}

void RecordingUi::QueueChoice(int answer) {
  std::lock_guard<std::mutex> hold(lock_);
  choices_.push_back(answer);
}

std::string RecordingUi::Text(ControlId id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = texts_.find(id);
  return it == texts_.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> RecordingUi::History(ControlId id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = texts_.find(id);
  return it == texts_.end() ? std::vector<std::string>() : it->second;
}

bool RecordingUi::Enabled(ControlId id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = enabled_.find(id);
  // A control the program has not touched counts as enabled.
  return it == enabled_.end() ? true : it->second;
}

int RecordingUi::Image(ControlId id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = images_.find(id);
  return it == images_.end() ? 0 : it->second;
}

std::vector<RecordingUi::Box> RecordingUi::Boxes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return boxes_;
}

std::vector<ChoiceDialog> RecordingUi::Dialogs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dialogs_;
}

std::vector<std::string> RecordingUi::Events() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

// Polls the latest text every 5 ms, so one that is soon replaced can be missed; WaitForTextCount
// searches the whole history instead. The text is checked before the deadline, so a timeout of 0
// still looks once.
bool RecordingUi::WaitForText(ControlId id, const std::string& text,
                              std::uint32_t timeout_ms) const {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    if (Text(id) == text) return true;
    if (MonotonicMs() >= deadline) return false;
    SleepMs(5);
  }
}

// Counts over the whole history, so occurrences from before the call have to be included in count.
bool RecordingUi::WaitForTextCount(ControlId id, const std::string& text, std::size_t count,
                                   std::uint32_t timeout_ms) const {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    std::vector<std::string> all = History(id);
    if (static_cast<std::size_t>(std::count(all.begin(), all.end(), text)) >= count) return true;
    if (MonotonicMs() >= deadline) return false;
    SleepMs(5);
  }
}

bool RecordingUi::WaitForBoxes(std::size_t count, std::uint32_t timeout_ms) const {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    if (Boxes().size() >= count) return true;
    if (MonotonicMs() >= deadline) return false;
    SleepMs(5);
  }
}

// Takes lock_ itself, so a caller must not already hold it.
void RecordingUi::Log(std::string event) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
}

}  // namespace kavlen
