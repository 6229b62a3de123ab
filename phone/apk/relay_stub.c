/* A stand-in for the relay program in the package, used until the real one is built: run as
 * the relay is (`libkavlenrelay.so PORT LOG_FOLDER`), it appends its command line to
 * LOG_FOLDER/kavlen-relay.log and then waits to be ended, as the relay does. It listens on
 * nothing. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc >= 3) {
    char path[4096];
    snprintf(path, sizeof path, "%s/kavlen-relay.log", argv[2]);
    FILE* log = fopen(path, "a");
    if (log) {
      for (int i = 0; i < argc; ++i) fprintf(log, "%s%s", i ? " " : "", argv[i]);
      fputc('\n', log);
      fclose(log);
    }
  }
  for (;;) pause();
}
