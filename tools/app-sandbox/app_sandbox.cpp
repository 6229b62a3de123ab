// app-sandbox: runs a program under the system-call filter Android puts on every application,
// so that the phone program is tested here as a phone would run it.
//
//   app-sandbox [--allow FILE]... [--verbose] -- PROGRAM [ARGUMENTS...]
//
// Each FILE lists allowed system calls by name, one a line ('#' starts a comment); by default
// the list of Android's application filter for this machine's architecture, kept beside this
// file (android-app-<arch>.txt, with the AOSP sources it was made from; x86_64 only so far). The
// filter allows exactly those calls of the native architecture; any other call, and any call of
// another architecture, traps, as Android's does: the kernel sends SIGSYS, which ends the process
// unless it handles the signal. Names this libseccomp does not know are left out (they are
// calls newer than this kernel, which no program here can make). Then the program is executed
// in place of the runner, with its arguments and environment, and inherits the filter for good.
#include <errno.h>
#include <seccomp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 2;
// What a shell reports for a command it could not run.
constexpr int kCannotRun = 127;

int Usage() {
  std::fputs(
      "usage: app-sandbox [--allow FILE]... [--verbose] -- PROGRAM [ARGUMENTS...]\n"
      "Runs PROGRAM under Android's application system-call filter (calls not allowed trap\n"
      "with SIGSYS). Without --allow, the list for this machine's "
      "architecture: " KAVLEN_SANDBOX_LIST "\n",
      stderr);
  return kUsageError;
}

bool ReadList(const std::string& path, std::vector<std::string>* names) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    const std::size_t end = line.find_last_not_of(" \t\r");
    names->push_back(line.substr(begin, end - begin + 1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lists;
  bool verbose = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--allow" && i + 1 < argc) {
      lists.push_back(argv[++i]);
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  // The build names the list for the architecture it builds for, or none when there is none.
  if (lists.empty()) lists.push_back(KAVLEN_SANDBOX_LIST);

  std::vector<std::string> names;
  for (const std::string& list : lists) {
    if (list.empty() || !ReadList(list, &names)) {
      std::fprintf(stderr, "app-sandbox: cannot read the list %s\n",
                   list.empty() ? "(none for this architecture)" : list.c_str());
      return kUsageError;
    }
  }

  // Android traps both a call outside the list and a call of another architecture.
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
  if (filter == nullptr || seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP) != 0) {
    std::fputs("app-sandbox: cannot make a filter\n", stderr);
    return kUsageError;
  }
  int allowed = 0;
  for (const std::string& name : names) {
    const int number = seccomp_syscall_resolve_name(name.c_str());
    if (number == __NR_SCMP_ERROR) {
      if (verbose)
        std::fprintf(stderr, "app-sandbox: %s is unknown here, left out\n", name.c_str());
      continue;
    }
    const int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0);
    if (rc != 0) {
      std::fprintf(stderr, "app-sandbox: cannot allow %s: %s\n", name.c_str(), std::strerror(-rc));
      seccomp_release(filter);
      return kUsageError;
    }
    ++allowed;
  }
  if (verbose) std::fprintf(stderr, "app-sandbox: %d calls allowed\n", allowed);
  // No new privileges (set by default) lets an unprivileged runner load the filter.
  const int rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) {
    std::fprintf(stderr, "app-sandbox: cannot load the filter: %s\n", std::strerror(-rc));
    return kUsageError;
  }
  execvp(argv[i], argv + i);
  std::fprintf(stderr, "app-sandbox: cannot run %s: %s\n", argv[i], std::strerror(errno));
  return kCannotRun;
}
