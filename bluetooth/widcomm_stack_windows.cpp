// The WIDCOMM attempt on Windows. The stack's class library (and its btwapi.dll) is not linked
// into this program, so no WIDCOMM stack ever answers: RunWidcommLink shows "Checking For
// WIDCOMM", logs nothing, leaves "BroadcomLog.txt" alone and returns, and the supervisor's pass
// goes on with the Microsoft stack.
#include "bluetooth/stacks_windows.h"

namespace kavlen {

WidcommStackFactory WindowsWidcommStack() {
  return [](WidcommNotifications&) { return std::unique_ptr<WidcommStack>(); };
}

}  // namespace kavlen
