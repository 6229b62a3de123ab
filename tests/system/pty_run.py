#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own, as a user runs Kavlen in a terminal.

usage: pty_run.py OUTPUT PIDFILE KEYS -- COMMAND...

The command gets the terminal as its controlling terminal and as standard input, output and
error. SIGINT and SIGTERM sent to this runner go on to the command; SIGUSR1 kills it. The
runner never signals a process it has already waited for. Everything it writes goes to OUTPUT as it comes; bytes written to the FIFO KEYS are typed
on the terminal. The command's process id is written to PIDFILE once it runs. When the command
has ended, the last line says how ("exit N" or "signal N") and whether it gave the terminal
back: its settings as they were before it started and, after the last time it hid the cursor,
the whole screen as scroll region and the cursor shown again. The exit status is 0 only when
the command ended by itself (not by a signal) and gave the terminal back.
"""
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios


def main():
    if len(sys.argv) < 6 or sys.argv[4] != "--":
        sys.stderr.write(__doc__)
        return 2
    output_path, pid_path, keys_path = sys.argv[1:4]
    command = sys.argv[5:]
    master, slave = pty.openpty()
    # A wide terminal, so that no status text is clipped.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
    before = termios.tcgetattr(slave)
    child = os.fork()
    if child == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.close(master)
        os.close(slave)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    ended = []

    def forward(number, _frame):
        if not ended:
            os.kill(child, signal.SIGKILL if number == signal.SIGUSR1 else number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1):
        signal.signal(number, forward)
    with open(pid_path + ".tmp", "w") as pid_file:
        pid_file.write("%d\n" % child)
    os.rename(pid_path + ".tmp", pid_path)
    keys = os.open(keys_path, os.O_RDWR | os.O_NONBLOCK)
    seen = bytearray()
    status = None
    with open(output_path, "ab", buffering=0) as output:
        while True:
            ready, _, _ = select.select([master, keys], [], [], 0.05)
            if master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if data:
                    seen += data
                    output.write(data)
            if keys in ready:
                typed = os.read(keys, 4096)
                if typed:
                    os.write(master, typed)
            if status is None:
                # Signals wait while the child is reaped, so that none reaches its id after.
                blocked = signal.pthread_sigmask(
                    signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1})
                pid, waited = os.waitpid(child, os.WNOHANG)
                if pid == child:
                    status = waited
                    ended.append(True)
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            if status is not None:
                break
        # What the command wrote last may reach this side of the terminal a little after it
        # ended (the kernel hands it over on a worker of its own): read until it has been
        # quiet for a while.
        while True:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                break
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            seen += data
            output.write(data)
        after = termios.tcgetattr(slave)
        problems = []
        if after != before:
            problems.append("its settings changed")
        hidden = seen.rfind(b"\x1b[?25l")
        if hidden >= 0:
            rest = seen[hidden:]
            if b"\x1b[r" not in rest:
                problems.append("a scroll region left")
            if b"\x1b[?25h" not in rest:
                problems.append("the cursor hidden")
        how = ("exit %d" % os.WEXITSTATUS(status)) if os.WIFEXITED(status) else (
            "signal %d" % os.WTERMSIG(status))
        state = "given back" if not problems else "left changed: " + ", ".join(problems)
        output.write(("\npty_run: %s, terminal %s\n" % (how, state)).encode())
    return 0 if os.WIFEXITED(status) and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
