// A user interface that records what the program shows and answers its questions from a
// script, so tests can check texts, boxes and choices without a screen.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/ui.h"

namespace kavlen {

class RecordingUi : public UserInterface {
 public:
  struct Box {
    std::string text;
    std::string caption;
    BoxIcon icon;
    bool owned;
  };

  // Installs itself as the run's front-end; when `window` is true it also stands as the
  // main window from the start. The destructor uninstalls it.
  explicit RecordingUi(bool window = true);
  ~RecordingUi() override;

  bool StartUiThread() override;
  void EndMainDialog(int result) override;
  void SetText(ControlId id, std::string_view text) override;
  void SetNumber(ControlId id, unsigned value) override;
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

  // Script.
  void set_chooser_result(int result) { chooser_result_ = result; }
  void QueueChoice(int answer);  // answers for RunChoiceDialog, in order (default -1)
  void set_start_ui_fails(bool fails) { start_ui_fails_ = fails; }
  // Answers for RunPasswordDialog, in order: a text typed and OK, or nullopt for Cancel (also
  // the answer once the queue is empty).
  void QueuePassword(std::optional<std::string> answer);

  // Answers for RunDevicePicker, in order (kPickerCancelled once the queue is empty).
  void QueuePick(int answer);
  // Called on the program's thread each time a control is given a text, just before it is
  // recorded: a test sees what else holds at the very moment a status is shown.
  void set_on_text(std::function<void(ControlId, const std::string&)> hook);

  // Record.
  std::string Text(ControlId id) const;
  std::vector<std::string> History(ControlId id) const;  // every text the control showed
  bool Enabled(ControlId id) const;
  int Image(ControlId id) const;
  std::vector<Box> Boxes() const;
  std::vector<ChoiceDialog> Dialogs() const;
  std::vector<std::string> Events() const;  // "tray+", "tray-", "end:-1", "chooser", ...
  std::vector<std::uint32_t> PasswordDialogs() const;
  std::vector<std::vector<std::string>> Pickers()
      const;  // the names each picker listed  // the attempts each one showed
  bool WaitForText(ControlId id, const std::string& text, std::uint32_t timeout_ms) const;
  // Until the control has shown `text` at least `count` times in all.
  bool WaitForTextCount(ControlId id, const std::string& text, std::size_t count,
                        std::uint32_t timeout_ms) const;
  bool WaitForBoxes(std::size_t count, std::uint32_t timeout_ms) const;

 private:
  void Log(std::string event);
  mutable std::mutex lock_;
  std::map<ControlId, std::vector<std::string>> texts_;
  std::map<ControlId, bool> enabled_;
  std::map<ControlId, int> images_;
  std::vector<Box> boxes_;
  std::vector<ChoiceDialog> dialogs_;
  std::deque<int> choices_;
  std::deque<std::optional<std::string>> passwords_;
  std::vector<std::uint32_t> password_dialogs_;
  std::vector<std::string> events_;
  std::deque<int> picks_;
  std::vector<std::vector<std::string>> pickers_;
  std::function<void(ControlId, const std::string&)> on_text_;
  int chooser_result_ = 0;
  bool start_ui_fails_ = false;
};

}  // namespace kavlen
