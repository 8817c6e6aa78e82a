#!/usr/bin/env python3
"""Records what everyday programs write to a terminal, for the terminal tests.

Each session runs one program on a pseudo-terminal of a given size (TERM=xterm-256color, a C.UTF-8
locale, an empty home), types its keys one group at a time, waiting after each group until the
program has drawn what that group asks for, and saves every byte the program wrote to
tests/data/streams/<session>@<cols>x<rows>.vt. The tests feed these streams to the terminal and to
libvterm and compare the screens.

  record_streams.py [session ...]     record the named sessions (all when none is named)

Programs that are not installed are left out, with a line on standard error.
"""

import os
import pty
import re
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "data", "streams")
SIZES = [(24, 80), (50, 200)]

ESC = b"\x1b"
LEFT, RIGHT, UP = ESC + b"[D", ESC + b"[C", ESC + b"[A"
CTRL_A, CTRL_E, BS = b"\x01", b"\x05", b"\x7f"


class Session:
    def __init__(self, argv, rows, cols, home, cwd):
        self.rows, self.cols = rows, cols
        self.out = bytearray()
        env = {
            "HOME": home, "TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
            "PATH": "/usr/bin:/bin", "TZ": "UTC", "PS1": "$ ", "HISTFILE": "/dev/null",
            "LESSHISTFILE": "-", "INPUTRC": os.path.join(home, ".inputrc"), "MANPAGER": "less",
            "USER": "user", "SHELL": "/bin/bash",
        }
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.kill(self.pid, signal.SIGWINCH)

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                return True
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return False
            if not data:
                return False
            self.out += data

    def settle(self, pattern=None, quiet=0.3, limit=15.0):
        """Reads until `pattern` shows in the output written since the last keys (if given) and
        then nothing more comes for `quiet` seconds."""
        start = self.mark
        deadline = time.monotonic() + limit
        while pattern is not None and not re.search(pattern, bytes(self.out[start:])):
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out waiting for {pattern!r}")
            if not self.read_for(0.05):
                return
        while time.monotonic() < deadline:
            before = len(self.out)
            if not self.read_for(quiet):
                return
            if len(self.out) == before:
                return

    def type(self, keys, pattern=None, quiet=0.3):
        self.mark = len(self.out)
        os.write(self.fd, keys)
        self.settle(pattern, quiet)

    def finish(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.read_for(0.2):
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.read_for(0.2)
                break
        else:
            os.kill(self.pid, signal.SIGKILL)
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)
        return bytes(self.out)


def bash(s):
    s.mark = 0
    s.settle(rb"\$ ")


def shell_session(keys_of):
    """A bash session: the prompt, the steps, then exit."""
    def run(s):
        bash(s)
        keys_of(s)
        s.type(b"exit\r")
    return run


def bash_editing(s):
    s.type(b"echo abcdef")
    s.type(BS * 3)
    s.type(b"XYZ\r", rb"\$ ")
    s.type(b"echo 123")
    s.type(LEFT * 2)
    s.type(b"X\r", rb"\$ ")
    s.type(b"echo middle")
    s.type(CTRL_A + b"# " + CTRL_E + b" end\r", rb"\$ ")
    long = b"echo " + b"x" * (s.cols + 15) + b"y" * 10
    s.type(long)
    s.type(CTRL_A + RIGHT * 5 + b"Z")
    s.type(CTRL_E + BS * 3 + b"\r", rb"\$ ")
    s.type(UP)
    s.type(CTRL_A + b"# \r", rb"\$ ")


def printf_tabs(s):
    s.type(b"printf 'A\\tB\\tC\\n12345678\\tX\\nab\\t\\tcd\\n'\r", rb"\$ ")
    s.type(b"printf '%s\\t' one two three four five six seven eight nine ten; echo\r", rb"\$ ")


def ls_columns(s):
    s.type(b"ls -C --color=auto\r", rb"\$ ")
    s.type(b"ls -C -w 50 | head -5\r", rb"\$ ")


def less_paging(s):
    s.type(b"less numbered.txt\r", rb":")
    for key in [b" ", b" ", b"b", b"jjj", b"kk", b"G", b"g", b"/line 150\r", b"b"]:
        s.type(key)
    s.type(b"q", rb"\$ ")


def man_paging(s):
    s.type(b"man ls\r", rb"Manual page")
    for key in [b" ", b" ", b"b", b"j"]:
        s.type(key)
    s.type(b"q", rb"\$ ")


def vim_keys(s, alternate=True):
    setting = b"" if alternate else b" --cmd 'set t_ti= t_te='"
    s.type(b"vim -u NONE -N -i NONE --cmd 'set ttimeoutlen=20'" + setting +
           b" -c 'syntax on' program.c\r", rb"program\.c", quiet=0.6)
    for key in [b"\x06", b"\x06", b"\x02", b"\x05\x05\x05", b"\x19\x19", b"10j", b"o",
                b"/* inserted while recording */", ESC, b"dd", b"u", b"G", b"O", b"last line", ESC,
                b"gg"]:
        s.type(key, quiet=0.4)
    s.type(b":q!\r", rb"\$ ")


def top_refresh(s):
    s.type(b"top -n 2 -d 0.5\r", rb"\$ ", quiet=0.5)


def htop_screen(s):
    s.type(b"htop\r", rb"F10", quiet=0.8)
    s.type(b"q", rb"\$ ")


def box_symbols(s):
    # A box with block, shape, symbol, dingbat and arrow characters in it (the emoji among them
    # wide), then a line of them edited: bash moves over them by their widths.
    s.type("printf '\u250c\u2500\u2500\u252c\u2500\u2500\u2510|\\n\u2502\u2588\u2592\u2502\u25b2\u25bd"
           "\u2502|\\n\u251c\u2500\u2500\u253c\u2500\u2500\u2524|\\n\u2502\u2615\u2502\u2705\u2502|\\n"
           "\u2502\u2602\u2660\u2502\u2714\u27f6\u2502|\\n\u2502\u25fd\u2502\u26a1\u2502|\\n"
           "\u2514\u2500\u2500\u2534\u2500\u2500\u2518|\\n'\r".encode(), rb"\$ ")
    s.type("echo \u251c\u2500\u2500 tree \u2728\u2192\u2514\u2500\u2615 end".encode())
    s.type(LEFT * 6 + b"X" + BS * 2)
    s.type(CTRL_E + b"\r", rb"\$ ")


SESSIONS = {
    "bash_editing": (["bash"], shell_session(bash_editing)),
    "printf_tabs": (["bash"], shell_session(printf_tabs)),
    "ls_columns": (["bash"], shell_session(ls_columns)),
    "less_paging": (["bash", "less"], shell_session(less_paging)),
    "man_paging": (["bash", "man", "less"], shell_session(man_paging)),
    "vim_edit": (["bash", "vim"], shell_session(vim_keys)),
    "vim_primary_screen": (["bash", "vim"], shell_session(lambda s: vim_keys(s, alternate=False))),
    "top_refresh": (["bash", "top"], shell_session(top_refresh)),
    "htop_screen": (["bash", "htop"], shell_session(htop_screen)),
    "box_symbols": (["bash"], shell_session(box_symbols)),
}

PROGRAM_C = """#include <stdio.h>

/* A small program for the editor to show, with enough lines to scroll. */
struct point {
    int x;
    int y;
};

static int square(int v) { return v * v; }
"""


def prepare(home, work):
    with open(os.path.join(home, ".inputrc"), "w"):
        pass
    names = ["README.md", "a", "build.sh", "config.json", "data", "docs", "a-rather-long-file-name.txt",
             "main.c", "Makefile", "notes.txt", "src", "tests", "x.y.z", "zeta", "image.png",
             "archive.tar.gz", "CHANGELOG", "LICENSE", "setup.cfg", "requirements.txt"]
    for name in names:
        if name in ("data", "docs", "src", "tests"):
            os.mkdir(os.path.join(work, name))
        else:
            with open(os.path.join(work, name), "w") as f:
                f.write(name)
    os.chmod(os.path.join(work, "build.sh"), 0o755)
    with open(os.path.join(work, "numbered.txt"), "w") as f:
        for i in range(1, 301):
            text = f"line {i:03d}: the quick brown fox jumps over the lazy dog"
            if i % 17 == 0:
                text += " and keeps running" * 14  # wraps at 80 and at 200 columns
            if i % 11 == 0:
                text = text.replace(": ", ":\t", 1)
            f.write(text + "\n")
    with open(os.path.join(work, "program.c"), "w") as f:
        f.write(PROGRAM_C)
        for i in range(1, 120):
            f.write(f"int value_{i}(void) {{ return square({i}) + {i % 7}; }} // \"{i}\"\n")


def main(names):
    os.makedirs(OUT, exist_ok=True)
    for name in names or SESSIONS:
        programs, script = SESSIONS[name]
        missing = [p for p in programs if shutil.which(p) is None]
        if missing:
            print(f"{name}: left out, not installed: {' '.join(missing)}", file=sys.stderr)
            continue
        for rows, cols in SIZES:
            with tempfile.TemporaryDirectory() as home:
                work = os.path.join(home, "work")
                os.mkdir(work)
                prepare(home, work)
                s = Session(["bash", "--norc", "--noprofile", "-i"], rows, cols, home, work)
                script(s)
                data = s.finish()
            path = os.path.join(OUT, f"{name}@{cols}x{rows}.vt")
            with open(path, "wb") as f:
                f.write(data)
            print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main(sys.argv[1:])
