// Running processes from /proc, and ending one by its id.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "android/adb/android_platform.h"

namespace kavlen {
namespace {

bool AllDigits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// Reads the name and state of one process from /proc/<id>/stat ("id (name) state ...").
// The name may hold spaces and parentheses, so it ends at the last ')'.
bool ReadProcess(const std::string& id, std::string* name, char* state) {
  std::ifstream file("/proc/" + id + "/stat");
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  std::string stat = text.str();
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat.size())
    return false;
  *name = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

}  // namespace

namespace platform {

bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error) {
  processes->clear();
  DIR* folder = opendir("/proc");
  if (!folder) {
    *error = errno;
    return false;
  }
  while (dirent* entry = readdir(folder)) {
    if (!AllDigits(entry->d_name)) continue;
    std::string name;
    char state = 0;
    // A process may end while the list is read; it is then simply not listed.
    if (!ReadProcess(entry->d_name, &name, &state)) continue;
    // A process that has ended but was not yet collected by its parent is not running.
    if (state == 'Z' || state == 'X') continue;
    processes->push_back({std::stoull(entry->d_name), name});
  }
  closedir(folder);
  return true;
}

bool EndProcess(std::uint64_t id) {
  // 0 and negative values are not process ids: kill() would take them as whole groups.
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) return false;
  pid_t pid = static_cast<pid_t>(id);
  if (pid == getpid()) return false;
  return kill(pid, SIGKILL) == 0;
}

}  // namespace platform
}  // namespace kavlen
