#!/usr/bin/env python3
"""Writes the system calls Android allows an application, for one architecture.

  allowlist_from_bionic.py BIONIC_LIBC_DIR ARCH COMMIT > android-app-ARCH.txt

Android builds its application filter from bionic's libc: every call of SYSCALLS.TXT for the
architecture, minus SECCOMP_BLOCKLIST_COMMON.TXT and SECCOMP_BLOCKLIST_APP.TXT, plus
SECCOMP_ALLOWLIST_COMMON.TXT and SECCOMP_ALLOWLIST_APP.TXT. A line of those files names a call
as `function[|aliases][:syscall[:socketcall id]](parameters) architectures`; the system call's
name is the part after the first colon when there is one. Architectures are `all`, `lp32`,
`lp64` or a comma-separated list of arm, arm64, riscv64, x86, x86_64.
"""
import os
import sys

ARCHES = ["arm", "arm64", "riscv64", "x86", "x86_64"]


def entries(path, arch):
    names = set()
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            left, right = line.find("("), line.rfind(")")
            head, arches = line[:left], line[right + 1:].strip()
            name = head.split(":")[1] if ":" in head else head
            name = name.split("|")[0].strip()
            wanted = set()
            for a in arches.split(","):
                a = a.strip()
                if a == "all":
                    wanted.update(ARCHES)
                elif a == "lp32":
                    wanted.update(x for x in ARCHES if "64" not in x)
                elif a == "lp64":
                    wanted.update(x for x in ARCHES if "64" in x)
                else:
                    wanted.add(a)
            if arch in wanted:
                names.add(name)
    return names


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ARCHES:
        sys.exit(__doc__)
    libc, arch, commit = sys.argv[1:]
    read = lambda name: entries(os.path.join(libc, name), arch)
    allowed = (read("SYSCALLS.TXT") - read("SECCOMP_BLOCKLIST_COMMON.TXT")
               - read("SECCOMP_BLOCKLIST_APP.TXT")) | read("SECCOMP_ALLOWLIST_COMMON.TXT") \
        | read("SECCOMP_ALLOWLIST_APP.TXT")
    print("# The system calls Android's application filter allows on %s, one a line." % arch)
    print("# Source: AOSP bionic (platform/bionic), commit %s:" % commit)
    print("#   libc/SYSCALLS.TXT - SECCOMP_BLOCKLIST_COMMON.TXT - SECCOMP_BLOCKLIST_APP.TXT")
    print("#   + SECCOMP_ALLOWLIST_COMMON.TXT + SECCOMP_ALLOWLIST_APP.TXT")
    print("# Written by tools/app-sandbox/allowlist_from_bionic.py. Any other call traps (SIGSYS).")
    for name in sorted(allowed):
        print(name)


main()
