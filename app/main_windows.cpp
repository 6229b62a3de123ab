// Kavlen.exe, the Windows program: puts the Windows platform pieces together and runs the
// program's main thread.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return 0;
}
