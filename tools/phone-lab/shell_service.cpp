/*
 * Answers a shell command line from the host by imitating a phone's tools against a PhoneState.
 * RunShellCommand splits the text into words, picks a handler by the first one or two, and passes
 * the PhoneState to those that look up or change files, installed packages or the running
 * application. Each answer is a ShellResult holding the text for the host and a note for the log.
 * Commands build on each other through that state: a program has to be stored and have an execute
 * bit before it can be started, and a package has to be installed before its activity starts.
 */
#include "tools/phone-lab/shell_service.h"

#include <vector>

namespace phonelab {
namespace {

// Splits on blanks alone. Quotes and backslashes mean nothing here, so they stay inside the words,
// and runs of blanks produce no empty words.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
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
  // For a package that is not installed the host gets empty output; only the log note gives the
  // reason.
  if (!state.IsInstalled(package)) return {"", "pm path " + package + ": not installed"};
  return {"package:/data/app/" + package + "/base.apk\n", "pm path " + package + ": installed"};
}

ShellResult PmInstall(const std::vector<std::string>& words, PhoneState& state,
                      const ShellSettings& settings) {
  std::string path;
  for (std::size_t i = 2; i < words.size(); ++i) {
    // Options are skipped and the last other word wins: "pm install -r /data/local/tmp/a.apk"
    // leaves the .apk path.
    if (words[i].empty() || words[i][0] != '-') path = words[i];
  }
  if (path.empty()) return {"Error: no package specified\n", "pm install: no path"};
  const std::optional<StoredFile> file = state.File(path);
  if (!file) {
    return {
        "Error: Unable to open file: " + path + "\nConsider using a file under /data/local/tmp/\n",
        "pm install " + path + ": no such file"};
  }
  // An empty file is rejected even when no expected bytes are set.
  if (file->bytes.empty() ||
      (settings.expected_package && file->bytes != *settings.expected_package)) {
    return {"Failure [INSTALL_FAILED_INVALID_APK]\n", "pm install " + path + ": rejected (" +
                                                          std::to_string(file->bytes.size()) +
                                                          " bytes, not the expected package)"};
  }
  // The package recorded as installed comes from the settings; the file's own contents are not
  // read for a name.
  state.Install(settings.install_provides);
  return {"Success\n", "pm install " + path + ": installed " + settings.install_provides};
}

ShellResult AmStart(const std::vector<std::string>& words, PhoneState& state) {
  std::string component, action, category;
  // The bound i + 1 leaves room for an option's value, so a trailing "-n" with nothing after it is
  // ignored.
  for (std::size_t i = 2; i + 1 < words.size(); ++i) {
    if (words[i] == "-n") component = words[i + 1];
    if (words[i] == "-a") action = words[i + 1];
    if (words[i] == "-c") category = words[i + 1];
  }
  // The intent line is built before the checks because success and failure both print it first.
  std::string intent = "Starting: Intent {";
  if (!action.empty()) intent += " act=" + action;
  if (!category.empty()) intent += " cat=[" + category + "]";
  intent += " cmp=" + component + " }\n";
  const std::size_t slash = component.find('/');
  // Without a slash, substr(0, npos) takes the whole component as the package; the check below
  // then refuses it.
  std::string package = component.substr(0, slash);
  std::string activity = slash == std::string::npos ? "" : component.substr(slash + 1);
  // A leading dot is short for the package name: "com.a/.Kavlen" becomes activity "com.a.Kavlen",
  // which gives the "com.a/com.a.Kavlen" that MainActivity returns.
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
      // Any option word containing an f counts, so "-rf" forces too. It silences errors only for
      // the files named after it.
      force = force || words[i].find('f') != std::string::npos;
      continue;
    }
    if (state.RemoveFile(words[i])) {
      note += " " + words[i] + ": removed";
    } else {
      // The log tells of a missing file even when -f keeps the output quiet.
      note += " " + words[i] + ": no such file";
      if (!force) output += "rm: " + words[i] + ": No such file or directory\n";
    }
  }
  return {output, note};
}

ShellResult Getprop(const std::vector<std::string>& words, const ShellSettings& settings) {
  // A bare "getprop", which would list everything, gets no output.
  if (words.size() != 2) return {"", "getprop: only one property at a time is offered"};
  const std::string& name = words[1];
  std::string value;
  if (name == "ro.product.cpu.abi" || name == "ro.product.cpu.abilist") value = settings.abi;
  if (name == "ro.product.model") value = "Phone_Lab";
  if (name == "ro.build.version.sdk") value = "34";
  // An unknown property prints an empty line.
  return {value + "\n", "getprop " + name + ": " + (value.empty() ? "unset" : value)};
}

// "chmod MODE FILE...": octal modes, and +x as the Android tools take it.
ShellResult Chmod(const std::vector<std::string>& words, PhoneState& state) {
  if (words.size() < 3) return {"chmod: needs MODE FILE\n", "chmod: too few arguments"};
  const std::string& mode_text = words[1];
  // These spellings keep the file's present mode and add to it; anything else must be an octal
  // number that replaces it.
  const bool add_execute = mode_text == "+x" || mode_text == "a+x" || mode_text == "u+x";
  std::uint32_t mode = 0;
  if (!add_execute) {
    // At most four octal digits pass, so std::stoul below can neither throw nor overflow.
    if (mode_text.empty() || mode_text.size() > 4 ||
        mode_text.find_first_not_of("01234567") != std::string::npos)
      return {"chmod: bad mode '" + mode_text + "'\n", "chmod: mode not offered"};
    mode = static_cast<std::uint32_t>(std::stoul(mode_text, nullptr, 8));
  }
  std::string output, note = "chmod " + mode_text;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::optional<StoredFile> file = state.File(words[i]);
    if (!file) {
      output += "chmod: " + words[i] + ": No such file or directory\n";
      note += " " + words[i] + ": no such file";
      // A missing file does not stop the rest from being changed.
      continue;
    }
    // With +x, a file stored as 0644 becomes 0644 | 0111 = 0755.
    state.SetMode(words[i], add_execute ? (file->mode | 0111) : mode);
    note += " " + words[i] + ": done";
  }
  return {output, note};
}

// Used for the words of a pushed program's command line only; the other commands take these
// characters literally.
bool IsShellSyntax(const std::string& word) {
  return word.find_first_of(";|&<>$`'\"\\*?(){}[]~#") != std::string::npos;
}

// "[nohup] /data/local/tmp/NAME ARGS... [</dev/null] [>/dev/null] [2>&1] &": a pushed program
// in the background, the only way the lab runs one. Anything else a shell would make of the
// words (pipes, lists, substitutions, quotes) is refused.
ShellResult RunPushed(std::vector<std::string> words, PhoneState& state) {
  // Needs at least one word, which RunShellCommand ensures. The vector is a copy, so erasing from
  // it leaves the caller's words alone.
  if (words[0] == "nohup") words.erase(words.begin());
  // The two branches make this a temporary copy that the reference keeps alive. For a bare "nohup"
  // it is empty and is refused below as not found.
  const std::string& path = words.empty() ? std::string() : words[0];
  bool background = false;
  std::vector<std::string> args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Reached only when an earlier word was "&", so "&" has to be the last word.
    if (background) return {"/system/bin/sh: syntax error: '&' unexpected\n", "words after &"};
    // This word and the redirections below are matched whole before IsShellSyntax, which would
    // refuse them for their '&', '<' or '>'. A '&' glued to an argument, as in "x&", is refused
    // there.
    if (w == "&") {
      background = true;
    } else if (w == "</dev/null" || w == ">/dev/null" || w == "1>/dev/null" || w == "2>/dev/null" ||
               w == "2>&1") {
      continue;  // the lab gives every program /dev/null for input and output
    } else if (IsShellSyntax(w)) {
      return {"lab: shell syntax is not offered\n", "refused: shell syntax in '" + w + "'"};
    } else {
      args.push_back(w);
    }
  }
  const std::string folder = "/data/local/tmp/";
  // What follows the folder must be a plain file name: "/data/local/tmp/../x" leaves "../x", which
  // is refused for its slash.
  const std::string name = path.starts_with(folder) ? path.substr(folder.size()) : "";
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      IsShellSyntax(path))
    return {"/system/bin/sh: " + path + ": not found\n",
            "refused: only programs pushed to " + folder + " run"};
  const std::optional<StoredFile> file = state.File(path);
  if (!file) return {"/system/bin/sh: " + path + ": not found\n", path + ": not pushed"};
  // Any one execute bit is enough. A file pushed as 0644 has none and needs a chmod before it can
  // start.
  if ((file->mode & 0111) == 0)
    return {"/system/bin/sh: " + path + ": can't execute: Permission denied\n",
            path + ": not executable"};
  if (!background)
    return {"lab: " + path + " runs only in the background (&)\n",
            path + ": refused in the foreground"};
  std::string note = "start " + path;
  for (const std::string& a : args) note += " " + a;
  // Nothing is started here: the launch travels back in the result, and the host sees empty
  // output.
  return {"", note, ShellLaunch{path, args}};
}

}  // namespace

// Chosen when the lab is compiled, so a 32-bit x86 build answers "x86" even on a 64-bit processor.
std::string HostAbi() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64-v8a";
#elif defined(__arm__)
  return "armeabi-v7a";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::string MainActivity(const std::string& package) {
  return package + "/" + package + ".Kavlen";
}

// Handlers index words without checking for the first one or two, so the tests here must come
// before each call. A "pm" or "am" with another subcommand falls through to the "not found"
// answer.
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
  if (words[0] == "getprop") return Getprop(words, settings);
  if (words[0] == "chmod") return Chmod(words, state);
  // Any absolute path lands here, "/system/bin/pm" included, and RunPushed turns away those
  // outside its folder.
  if (words[0] == "nohup" || words[0].starts_with("/")) return RunPushed(words, state);
  return {"/system/bin/sh: " + words[0] + ": not found\n", words[0] + ": not offered"};
}

}  // namespace phonelab
