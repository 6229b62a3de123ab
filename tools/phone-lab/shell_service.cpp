#include "tools/phone-lab/shell_service.h"

#include <vector>

namespace phonelab {
namespace {

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

ShellResult PmPath(const std::vector<std::string>& words, PhoneState& state) {
  if (words.size() != 3) return {"", "pm path: needs one package name"};
  const std::string& package = words[2];
  if (!state.IsInstalled(package)) return {"", "pm path " + package + ": not installed"};
  return {"package:/data/app/" + package + "/base.apk\n", "pm path " + package + ": installed"};
}

ShellResult PmInstall(const std::vector<std::string>& words, PhoneState& state,
                      const ShellSettings& settings) {
  std::string path;
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i].empty() || words[i][0] != '-') path = words[i];
  }
  if (path.empty()) return {"Error: no package specified\n", "pm install: no path"};
  const std::optional<StoredFile> file = state.File(path);
  if (!file) {
    return {
        "Error: Unable to open file: " + path + "\nConsider using a file under /data/local/tmp/\n",
        "pm install " + path + ": no such file"};
  }
  if (file->bytes.empty() ||
      (settings.expected_package && file->bytes != *settings.expected_package)) {
    return {"Failure [INSTALL_FAILED_INVALID_APK]\n", "pm install " + path + ": rejected (" +
                                                          std::to_string(file->bytes.size()) +
                                                          " bytes, not the expected package)"};
  }
  state.Install(settings.install_provides);
  return {"Success\n", "pm install " + path + ": installed " + settings.install_provides};
}

ShellResult AmStart(const std::vector<std::string>& words, PhoneState& state) {
  std::string component, action, category;
  for (std::size_t i = 2; i + 1 < words.size(); ++i) {
    if (words[i] == "-n") component = words[i + 1];
    if (words[i] == "-a") action = words[i + 1];
    if (words[i] == "-c") category = words[i + 1];
  }
  std::string intent = "Starting: Intent {";
  if (!action.empty()) intent += " act=" + action;
  if (!category.empty()) intent += " cat=[" + category + "]";
  intent += " cmp=" + component + " }\n";
  const std::size_t slash = component.find('/');
  std::string package = component.substr(0, slash);
  std::string activity = slash == std::string::npos ? "" : component.substr(slash + 1);
  if (!activity.empty() && activity[0] == '.') activity = package + activity;
  if (slash == std::string::npos || !state.IsInstalled(package) ||
      package + "/" + activity != MainActivity(package)) {
    return {intent + "Error type 3\nError: Activity class {" + package + "/" + activity +
                "} does not exist.\n",
            "am start " + component + ": no such activity"};
  }
  state.SetAppRunning(true);
  return {intent, "am start " + component + ": relay application started"};
}

ShellResult Rm(const std::vector<std::string>& words, PhoneState& state) {
  bool force = false;
  std::string output, note = "rm";
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty() && words[i][0] == '-') {
      force = force || words[i].find('f') != std::string::npos;
      continue;
    }
    if (state.RemoveFile(words[i])) {
      note += " " + words[i] + ": removed";
    } else {
      note += " " + words[i] + ": no such file";
      if (!force) output += "rm: " + words[i] + ": No such file or directory\n";
    }
  }
  return {output, note};
}

}  // namespace

std::string MainActivity(const std::string& package) {
  return package + "/" + package + ".Kavlen";
}

ShellResult RunShellCommand(std::string_view command, PhoneState& state,
                            const ShellSettings& settings) {
  const std::vector<std::string> words = Words(command);
  if (words.empty()) return {"", "interactive shell is not offered"};
  if (words[0] == "pm" && words.size() >= 2 && words[1] == "path") return PmPath(words, state);
  if (words[0] == "pm" && words.size() >= 2 && words[1] == "install") {
    return PmInstall(words, state, settings);
  }
  if (words[0] == "am" && words.size() >= 2 && words[1] == "start") return AmStart(words, state);
  if (words[0] == "rm") return Rm(words, state);
  return {"/system/bin/sh: " + words[0] + ": not found\n", words[0] + ": not offered"};
}

}  // namespace phonelab
