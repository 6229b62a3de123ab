// A statically linked program with the C library's own start and nothing else: under Android's
// application filter it never reaches main.
#include <cstdio>

int main() {
  std::puts("static probe ran");
  return 0;
}
