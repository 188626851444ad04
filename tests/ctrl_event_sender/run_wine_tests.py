#!/usr/bin/python3
"""Runs ctrl_event_sender.exe under Wine and checks exit status and output.

Usage: run_wine_tests.py <dir with ctrl_event_sender.exe and sender_probe.exe> <wine prefix>
Exit status 77 when Wine is not installed (1 when KESTREL_REQUIRE_PEERS is set).
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

EXE_DIR, PREFIX = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SENDER = os.path.join(EXE_DIR, "ctrl_event_sender.exe")
PROBE = os.path.join(EXE_DIR, "sender_probe.exe")

WINE = shutil.which("wine64") or ("/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else None)
if WINE is None:
    if os.environ.get("KESTREL_REQUIRE_PEERS"):
        print("wine64 not found, and KESTREL_REQUIRE_PEERS is set")
        sys.exit(1)
    print("wine64 not found; skipping")
    sys.exit(77)

ENV = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=PREFIX, WINEDLLOVERRIDES="mscoree,mshtml=",
           LANG="C.UTF-8", LC_ALL="C.UTF-8")
ENV.pop("DISPLAY", None)

failures = []


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(args, timeout=60):
    """Runs a Windows program with stdout and stderr sent to files."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run([WINE] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            env=ENV, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def run_on_terminal(args, timeout=60):
    """Runs a Windows program on a pseudo-terminal, so that it has a console."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([WINE] + args, stdin=slave, stdout=slave, stderr=slave, env=ENV,
                            close_fds=True, start_new_session=True)
    os.close(slave)
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                os.read(master, 4096)
            except OSError:
                pass
    try:
        rc = proc.wait(max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = proc.wait()
    os.close(master)
    return rc


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def parse_line(kind):
    return f"Error: ParseIntError {{ kind: {kind} }}\n".encode()


def message_line(text):
    return f'Error: "{text}"\n'.encode()


def attach_line(pid):
    return message_line(f"unable to attach to process {pid} console")


def create_prefix():
    if os.path.exists(os.path.join(PREFIX, "system.reg")):
        return
    os.makedirs(PREFIX, exist_ok=True)
    subprocess.run([WINE, "wineboot", "-i"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=ENV, timeout=240)


def main():
    start = time.monotonic()
    create_prefix()

    # Process identifiers such as 1234 cannot exist: Wine, like Windows,
    # hands out multiples of four.
    argument_cases = [
        ("no argument", [], message_line("no pid provided")),
        ("empty argument", [""], parse_line("Empty")),
        ("plus sign", ["+1234"], attach_line(1234)),
        ("leading zeros", ["001234"], attach_line(1234)),
        ("many leading zeros", ["0000000000000000001"], attach_line(1)),
        ("minus sign", ["-1234"], parse_line("InvalidDigit")),
        ("letter", ["12a"], parse_line("InvalidDigit")),
        ("leading space", [" 1234"], parse_line("InvalidDigit")),
        ("fullwidth digits", ["\uff11\uff12\uff13\uff14"], parse_line("InvalidDigit")),
        ("lone plus", ["+"], parse_line("InvalidDigit")),
        ("lone minus", ["-"], parse_line("InvalidDigit")),
        ("just past the limit", ["4294967296"], parse_line("PosOverflow")),
        ("far past the limit", ["99999999999"], parse_line("PosOverflow")),
        ("bad digit after the limit", ["4294967295x"], parse_line("InvalidDigit")),
        ("overflow before bad digit", ["99999999999x"], parse_line("PosOverflow")),
        ("extra argument ignored", ["1234", "extra"], attach_line(1234)),
        ("extra bad argument ignored", ["1234", "-x"], attach_line(1234)),
        ("no such process", ["999999"], attach_line(999999)),
    ]
    for name, args, want_err in argument_cases:
        rc, out, err = run([SENDER] + args)
        check(name + " status", rc, 1)
        check(name + " stdout", out, b"")
        check(name + " stderr", err, want_err)

    # Exact command lines, handed to CreateProcessW by the probe.
    def hex16(text):
        units = text.encode("utf-16-le", "surrogatepass")
        return "".join(f"{int.from_bytes(units[i:i + 2], 'little'):04x}" for i in range(0, len(units), 2)) or "-"

    command_line_cases = [
        ("empty command line", "", message_line("no pid provided")),
        ("quoted program name", '"C:\\dir with space\\x.exe" 1234', attach_line(1234)),
        ("tab separator", "x.exe\t1234", attach_line(1234)),
        ("quotes inside the argument", 'x.exe 12"34"', attach_line(1234)),
        ("escaped quote", 'x.exe 12\\"34', parse_line("InvalidDigit")),
        ("unpaired surrogate in argument", "x.exe 12\ud800", parse_line("InvalidDigit")),
        ("unpaired surrogate in program name", "x\udc00.exe 1234",
         message_line("program name is not valid UTF-16")),
    ]
    for name, line, want_err in command_line_cases:
        rc, out, err = run([PROBE, "run", win_path(SENDER), hex16(line)])
        check(name + " status", rc, 1)
        check(name + " stdout", out, b"")
        check(name + " stderr", err, want_err)

    # Success: the probe owns a console (a pseudo-terminal), the sender
    # attaches to it and the probe's handler sees Ctrl+C.
    for name, target in [("target by identifier", "self"), ("parent's console", "4294967295")]:
        with tempfile.TemporaryDirectory(dir=os.path.dirname(PREFIX)) as tmp:
            out_file = os.path.join(tmp, "sender-output.txt")
            rc = run_on_terminal([PROBE, "target", win_path(SENDER), target, win_path(out_file)])
            check(name + " probe status (0 = Ctrl+C received, sender exit 0)", rc, 0)
            if os.path.exists(out_file):
                with open(out_file, "rb") as f:
                    check(name + " sender output", f.read(), b"")
            else:
                failures.append(f"{name}: the probe wrote no output file")

    print(f"{len(argument_cases) + len(command_line_cases) + 2} cases in {time.monotonic() - start:.1f}s")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
