#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal, as a user at a terminal of 40 rows and 160 columns
would: everything it draws is appended to LOG, and each line written to the FIFO KEYS is typed
("esc" types Escape, any other line its own characters, without a line end). Exits with the
program's exit status (128 + N when signal N ended it).

    pty_keys.py LOG KEYS PROGRAM [ARGUMENTS...]
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios

NAMED_KEYS = {"esc": "\x1b"}


def main():
    if len(sys.argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    log_path, keys_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid, terminal = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    # Opened for writing too, so that a writer closing it is no end of input.
    keys = os.open(keys_path, os.O_RDWR | os.O_NONBLOCK)
    pending = b""
    with open(log_path, "ab", buffering=0) as log:
        while True:
            ready, _, _ = select.select([terminal, keys], [], [])
            if terminal in ready:
                try:
                    data = os.read(terminal, 65536)
                except OSError:  # the program has ended and closed its side
                    break
                if not data:
                    break
                log.write(data)
            if keys in ready:
                pending += os.read(keys, 4096)
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode()
                    os.write(terminal, NAMED_KEYS.get(text, text).encode())
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
