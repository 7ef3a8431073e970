#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Keldra developers
# SPDX-License-Identifier: Apache-2.0
# Runs a command as the foreground job of a pseudo-terminal of its own, the
# way a shell with job control runs it, and plays a person at the keyboard:
#
#   pty_drive.py STEP... -- COMMAND ARG...
#
# The steps, in order:
#   expect:TEXT   wait until the terminal has shown TEXT
#   send:TEXT     type TEXT (\n for Enter)
#   eof           type the end of input (^D at the start of a line)
#   stop          stop the job as ^Z does, and wait until it is stopped
#   cont          continue it, as fg does, and wait until it has gone on
#                 and waits for input again
#   echo          note whether the terminal echoes now: "echo=on" or "off"
#   intr          type the interrupt character (^C)
#   hup           send the job SIGHUP, as a terminal that hangs up does
#   ended         wait until the job has ended
# Nothing waits by the clock: each step waits for what it names, and only
# a hang reaches the deadline. Everything the terminal showed is written to
# standard output, each note on a line of its own, and last "exit=N" (or
# "signal=N").
import fcntl
import os
import select
import signal
import sys
import termios
import time

TIMEOUT = 120.0


def waiting_for_input(pid):
    """Whether the process sleeps, as a reader at the terminal does."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            # The state follows the name in parentheses, which may hold any
            # character.
            return stat.read().rsplit(")", 1)[1].split()[0] == "S"
    except (OSError, IndexError):
        return False


def main():
    args = sys.argv[1:]
    split = args.index("--")
    steps, command = args[:split], args[split + 1:]
    master, slave = os.openpty()
    events_r, events_w = os.pipe()

    leader = os.fork()
    if leader == 0:
        # The session leader stands for the shell: the job is a group of its
        # own beside it, so a stop is a real stop and not discarded.
        os.close(master)
        os.close(events_r)
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        job = os.fork()
        if job == 0:
            os.setpgid(0, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(slave, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.execvp(command[0], command)
        try:
            os.setpgid(job, job)
        except OSError:
            pass
        os.write(events_w, b"P%d\n" % job)
        while True:
            _, status = os.waitpid(job, os.WUNTRACED | os.WCONTINUED)
            if os.WIFSTOPPED(status):
                os.write(events_w, b"S\n")
            elif os.WIFCONTINUED(status):
                os.write(events_w, b"C\n")
            else:
                code = (b"exit=%d" % os.WEXITSTATUS(status)
                        if os.WIFEXITED(status)
                        else b"signal=%d" % os.WTERMSIG(status))
                os.write(events_w, b"X" + code + b"\n")
                os._exit(0)

    os.close(events_w)
    shown = bytearray()
    events = bytearray()
    notes = []
    ended = [None, False]  # how the job ended; whether the terminal did

    def pump(wait):
        ready, _, _ = select.select([master, events_r], [], [], wait)
        if master in ready:
            try:
                data = os.read(master, 4096)
                shown.extend(data)
                ended[1] = ended[1] or not data
            except OSError:
                ended[1] = True
        if events_r in ready:
            data = os.read(events_r, 4096)
            events.extend(data)
            for line in data.decode().split("\n"):
                if line.startswith("X"):
                    ended[0] = line[1:]

    def until(predicate):
        deadline = time.time() + TIMEOUT
        while not predicate() and time.time() < deadline:
            pump(0.05)
        return predicate()

    def event_count(kind):
        return sum(1 for line in events.decode().split("\n") if line == kind)

    until(lambda: b"P" in events)
    job = int(events.decode().split("\n")[0][1:])

    for step in steps:
        kind, _, value = step.partition(":")
        if kind == "expect":
            if not until(lambda: value.encode() in shown):
                notes.append("timed out waiting for " + value)
                break
        elif kind == "send":
            os.write(master, value.replace("\\n", "\n").encode())
        elif kind == "eof":
            os.write(master, b"\x04")
        elif kind == "stop":
            seen = event_count("S")
            os.kill(job, signal.SIGTSTP)
            until(lambda: event_count("S") > seen)
        elif kind == "cont":
            seen = event_count("C")
            os.kill(job, signal.SIGCONT)
            until(lambda: event_count("C") > seen)
            # Gone on, it sets the terminal up again and reads: once it
            # sleeps, it is at its read.
            until(lambda: waiting_for_input(job))
        elif kind == "intr":
            os.write(master, termios.tcgetattr(slave)[6][termios.VINTR])
        elif kind == "hup":
            os.kill(job, signal.SIGHUP)
        elif kind == "ended":
            until(lambda: ended[0] is not None)
        elif kind == "echo":
            lflag = termios.tcgetattr(slave)[3]
            notes.append("echo=" + ("on" if lflag & termios.ECHO else "off"))
    until(lambda: ended[0] is not None)
    timed_out = ended[0] is None
    if timed_out:
        os.killpg(job, signal.SIGKILL)
    # The rest of what it showed: with every other end of the terminal
    # closed, the last read gives what is left and then fails.
    os.close(slave)
    until(lambda: ended[1])
    sys.stdout.write(shown.decode("utf-8", "replace"))
    sys.stdout.write("\n")
    for note in notes:
        sys.stdout.write(note + "\n")
    sys.stdout.write(("timed out" if timed_out else ended[0]) + "\n")


if __name__ == "__main__":
    main()
