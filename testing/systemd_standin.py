#!/usr/bin/env python3
"""systemd's transient units where systemd does not run the computer, for
tests: linked as "systemd-run" and "systemctl" into a folder of the test's
own that goes first on a program's PATH. Written for the tests.

  systemd-run [--collect] [--quiet] --unit NAME [--description TEXT]
              [--setenv KEY=VALUE]... COMMAND [ARG]...
      starts COMMAND detached from the caller, in a session of its own,
      with systemd's clean environment plus the --setenv pairs, its output
      in units/NAME.log beside the links; returns at once.
  systemctl is-active NAME
      "active" (exit 0) while the unit's command runs; "inactive" after it
      ended well, "failed" after it failed (exit 3 for both, as for a unit
      never started, which is "inactive").

The unit's state lives in the folder units/ beside the links: NAME.active
while it runs, NAME.rc once it ended.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
UNITS = os.path.join(HERE, "units")
CLEAN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def fail(text, code=1):
    sys.stderr.write(text + "\n")
    sys.exit(code)


def unit_name(name):
    if not name or "/" in name or name.startswith("."):
        fail("stand-in: bad unit name %r" % name)
    return name


def run(args):
    unit, env = "", {"PATH": CLEAN_PATH, "LANG": "C.UTF-8"}
    while args and args[0].startswith("--"):
        a = args.pop(0)
        if a in ("--collect", "--quiet"):
            continue
        if not args:
            fail("stand-in: %s wants a value" % a)
        v = args.pop(0)
        if a == "--unit":
            unit = unit_name(v)
        elif a == "--description":
            pass
        elif a == "--setenv" and "=" in v:
            k, _, val = v.partition("=")
            env[k] = val
        else:
            fail("stand-in: %s is not known here" % a)
    if not unit or not args:
        fail("stand-in: systemd-run wants --unit NAME and a command")
    os.makedirs(UNITS, exist_ok=True)
    active = os.path.join(UNITS, unit + ".active")
    if os.path.exists(active):
        fail("Failed to start transient service unit: Unit %s.service already exists." % unit)
    with open(active, "w"):
        pass
    first = os.fork()
    if first:
        os.waitpid(first, 0)
        return 0
    # The unit outlives whoever asked for it: a session of its own, and
    # none of the caller's descriptors (a pipe its caller reads to the end
    # among them).
    os.setsid()
    if os.fork():
        os._exit(0)
    log = os.open(os.path.join(UNITS, unit + ".log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    os.closerange(3, 65536)
    try:
        rc = subprocess.call(args, env=env, cwd="/")
    except OSError as e:
        sys.stderr.write("stand-in: %s\n" % e)
        rc = 203
    with open(os.path.join(UNITS, unit + ".rc"), "w") as f:
        f.write("%d\n" % rc)
    os.unlink(active)
    os._exit(0)


def ctl(args):
    if len(args) != 2 or args[0] != "is-active":
        fail("stand-in: systemctl knows only is-active NAME here")
    unit = unit_name(args[1].removesuffix(".service"))
    if os.path.exists(os.path.join(UNITS, unit + ".active")):
        print("active")
        return 0
    try:
        with open(os.path.join(UNITS, unit + ".rc")) as f:
            rc = int(f.read().strip() or "1")
    except OSError:
        rc = 0
    print("inactive" if rc == 0 else "failed")
    return 3


if __name__ == "__main__":
    me = os.path.basename(sys.argv[0])
    if me == "systemd-run":
        sys.exit(run(sys.argv[1:]))
    if me == "systemctl":
        sys.exit(ctl(sys.argv[1:]))
    fail("stand-in: link this as systemd-run or systemctl", 2)
