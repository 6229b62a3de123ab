// message-boxes.exe [--all] PROGRAM [ARGUMENTS]: runs a windowless Windows program whose only
// output is message boxes, and writes each box it shows as one line "caption: text" (UTF-8),
// answering it with OK, then "exit N" with the program's exit code. A program that has not
// ended after 60 s is ended, and the last line is "timed out". Used to check the setup tool
// under Wine, where nobody is there to press OK.
//
// With --all, the boxes of every program on the screen are answered, not only PROGRAM's: an
// installer that runs the setup tool waits for it while the tool's boxes are up. The checks
// give each run a virtual screen of its own, where nothing else shows boxes.
//
// The arguments after PROGRAM are passed on as its command line, unchanged.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

constexpr DWORD kPollMs = 50;
constexpr DWORD kLimitMs = 60000;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring TextOf(HWND window) {
  wchar_t text[2048];
  int length = GetWindowTextW(window, text, 2048);
  return std::wstring(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64];
  int length = GetClassNameW(window, name, 64);
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

struct Search {
  DWORD process;  // 0: any process
  std::set<HWND>* answered;
  int found = 0;
};

BOOL CALLBACK FindText(HWND child, LPARAM out) {
  // The box's text is its static control that is not the icon.
  if (ClassOf(child) == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
    std::wstring text = TextOf(child);
    if (!text.empty()) {
      *reinterpret_cast<std::wstring*>(out) = text;
      return FALSE;
    }
  }
  return TRUE;
}

BOOL CALLBACK AnswerBox(HWND window, LPARAM context) {
  Search& search = *reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if ((search.process != 0 && owner != search.process) || ClassOf(window) != L"#32770" ||
      !IsWindowVisible(window) || search.answered->count(window))
    return TRUE;
  std::wstring text;
  EnumChildWindows(window, FindText, reinterpret_cast<LPARAM>(&text));
  std::printf("%s: %s\n", Utf8(TextOf(window)).c_str(), Utf8(text).c_str());
  std::fflush(stdout);
  search.answered->insert(window);
  PostMessageW(window, WM_COMMAND, IDOK, 0);
  ++search.found;
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  bool every_process = argc > 1 && std::wstring(argv[1]) == L"--all";
  if (every_process) ++first;
  if (argc <= first) {
    std::fprintf(stderr, "usage: message-boxes [--all] PROGRAM [ARGUMENTS]\n");
    return 2;
  }
  // The command line as the program's own entry point will see it: after its name, as given.
  std::wstring command = L"\"" + std::wstring(argv[first]) + L"\"";
  for (int i = first + 1; i < argc; ++i) command += L" " + std::wstring(argv[i]);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[first], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::printf("cannot start: error %lu\n", GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);

  std::set<HWND> answered;
  DWORD waited = 0;
  while (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_TIMEOUT) {
    Search search{every_process ? 0 : process.dwProcessId, &answered};
    EnumWindows(AnswerBox, reinterpret_cast<LPARAM>(&search));
    waited += kPollMs;
    if (waited >= kLimitMs) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
      CloseHandle(process.hProcess);
      std::printf("timed out\n");
      return 1;
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  std::printf("exit %ld\n", static_cast<long>(code));
  return 0;
}
