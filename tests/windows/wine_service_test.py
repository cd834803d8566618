#!/usr/bin/env python3
"""The Windows installer and service under Wine, against the development
control server.

    /usr/bin/python3 tests/windows/wine_service_test.py build-windows/talvek-agent.msi

Each run makes a Wine prefix of its own (a machine with nothing installed),
so that no earlier service, settings folder or log can make a case pass.

Case "service": msiexec installs the package silently with the server, the
account, the password and the local page's address and key as properties.
The program lands under Program Files, the service is registered for an
automatic start, and the settings file holds the properties but no line of
the agent's log holds the password. The service,
started by the installer, reads the settings file, logs to its
file under ProgramData, bootstraps and answers a ping on the local route;
stopped through the manager it ends in order (the shutdown line, then the
stopped line) and the manager reports it stopped with exit code 0. msiexec
/x removes the service, the program and the logs, and keeps the settings.

A fresh prefix is made with "wineboot -i", which leaves two service
managers running in it; requests then land on one or the other, and the
service msiexec registered is unknown to the one asked ("database locked",
"no such service"). The prefix's programs are ended once after it is made,
so that a single manager serves the rest of the test.

Case "refused": a settings file that every user may read (made from the
Linux side with mode 0644, which Wine shows as an access entry for
Everyone) stops the service at its next start with the fatal "settings file
refused" line naming who else may read it; the service never serves.

Everything stays on 127.0.0.1; every wait has a deadline.
"""
import contextlib
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agent_processes import ACCOUNT, DevServer, Failure, free_port, check_local_route  # noqa: E402

WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WINESERVER", "/usr/lib/wine/wineserver")
SERVICE = "TalvekAgent"
STEP_DEADLINE = 60


class Machine:
    """A fresh Wine prefix and a console program kept open in it: Wine ends
    its service manager, and every service with it, once no other program
    of the prefix runs."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="wine-service-test-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("AGENT_", "TERMINAL_", "SSL_CERT"))}
        self.env.update(WINEPREFIX=os.path.join(self.folder, "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.run(["wineboot", "-i"], deadline_s=180)
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30, check=False)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=30, check=False)
        self.keeper = subprocess.Popen([WINE, "cmd"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def path(self, *windows_parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *windows_parts)

    def run(self, args, deadline_s=STEP_DEADLINE, check=True):
        # Output into a file, not a pipe: the service manager that the first
        # program starts inherits the handles and keeps a pipe open for good.
        with tempfile.TemporaryFile() as out_file:
            p = subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out_file,
                               stderr=subprocess.STDOUT, timeout=deadline_s)
            out_file.seek(0)
            out = out_file.read().decode("utf-8", "replace")
        if check and p.returncode != 0:
            raise Failure("%s: exit status %d\n%s" % (" ".join(args), p.returncode, out))
        return p.returncode, out

    def service_state(self):
        rc, out = self.run(["sc", "query", SERVICE], check=False)
        state = re.search(r"STATE\s*:\s*(\d+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        return (int(state.group(1)) if state else None, int(code.group(1)) if code else None)

    def close(self):
        try:
            self.keeper.stdin.close()
            self.keeper.wait(timeout=10)
        except Exception:
            self.keeper.kill()
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=30, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_line(path, pattern, deadline_s=STEP_DEADLINE, since=0):
    rx = re.compile(pattern)
    end = time.monotonic() + deadline_s
    while True:
        lines = read(path).splitlines()
        for line in lines[since:]:
            if rx.search(line):
                return line
        if time.monotonic() > end:
            raise Failure("no line matching %r in %s; it holds:\n  %s" % (pattern, path, "\n  ".join(lines[-30:])))
        time.sleep(0.2)


def install(machine, msi, dev, port, key):
    log = os.path.join(machine.folder, "install.log")
    machine.run(["msiexec", "/i", "Z:" + msi.replace("/", "\\"), "/qn", "/l*v", "Z:" + log.replace("/", "\\"),
                 "SERVER_URL=" + dev.url, "AGENT_ACCOUNT=" + ACCOUNT,
                 "AGENT_PASSWORD=" + dev.password, "AGENT_ENABLE_LOCAL_BROWSER_TERMINAL=1",
                 "TERMINAL_LISTEN_ADDR=127.0.0.1:%d" % port, "TERMINAL_LOCAL_KEY=" + key], deadline_s=180)
    return log


@contextlib.contextmanager
def installed(msi):
    """A fresh machine with the package installed against a development
    server: (machine, server, local route port, local key)."""
    dev = DevServer()
    machine = None
    try:
        machine = Machine()
        port, key = free_port(), secrets.token_hex(16)
        install(machine, msi, dev, port, key)
        yield machine, dev, port, key
    finally:
        if machine:
            machine.close()
        dev.stop()


def case_service(msi):
    with installed(msi) as (machine, dev, port, key):

        exe = machine.path("Program Files", "Talvek Agent", "agent.exe")
        if not os.path.isfile(exe):
            raise Failure("agent.exe is not under Program Files")
        _, cfg = machine.run(["reg", "query", r"HKLM\System\CurrentControlSet\Services\%s" % SERVICE])
        if not re.search(r"Start\s+REG_DWORD\s+0x2\b", cfg) or "Talvek Agent\\agent.exe" not in cfg:
            raise Failure("the service is not registered for an automatic start of agent.exe:\n" + cfg)
        settings = machine.path("ProgramData", "Talvek", "agent.env")
        text = read(settings)
        for want in ("SERVER_URL=" + dev.url, "AGENT_ACCOUNT=" + ACCOUNT, "AGENT_PASSWORD=" + dev.password,
                     "TERMINAL_LOCAL_KEY=" + key):
            if want not in text.splitlines():
                raise Failure("settings file lacks %r; it holds the names: %s" %
                              (want.split("=")[0], [l.split("=")[0] for l in text.splitlines()]))

        log = machine.path("ProgramData", "Talvek", "agent.log")
        wait_for_line(log, r"settings file read path=C:\\ProgramData\\Talvek\\agent\.env")
        wait_for_line(log, r"agent bootstrap flow completed .*error_code=0")
        wait_for_line(log, r"terminal bridge listening addr=127\.0\.0\.1:%d local_browser=true" % port)
        check_local_route(port, key)
        state, _ = machine.service_state()
        if state != 4:
            raise Failure("service state %r while serving, want 4 (running)" % state)

        machine.run(["net", "stop", SERVICE])
        # net may return while the service still reports stop pending (its
        # orderly end takes up to its shutdown budget): wait for the last line.
        try:
            wait_for_line(log, r"agent stopped request=SERVICE_CONTROL_STOP", deadline_s=15)
        except Failure:
            pass  # reported below with the log's tail
        lines = read(log).splitlines()
        stop_at = [i for i, l in enumerate(lines) if "agent shutdown signal=SERVICE_CONTROL_STOP" in l]
        done_at = [i for i, l in enumerate(lines) if "agent stopped request=SERVICE_CONTROL_STOP" in l]
        if not stop_at or not done_at or done_at[0] < stop_at[0]:
            raise Failure("no orderly end in the log:\n  " + "\n  ".join(lines[-10:]))
        state, code = machine.service_state()
        stopped_by = time.monotonic() + 15
        while state != 1 and time.monotonic() < stopped_by:
            time.sleep(0.2)
            state, code = machine.service_state()
        if (state, code) != (1, 0):
            raise Failure("after the stop: state %r exit code %r, want 1 (stopped) and 0" % (state, code))
        # (Wine's msiexec logs hidden properties anyway; Windows does not,
        # so only the agent's own log is checked here.)
        if dev.password in read(log):
            raise Failure("the password appears in the agent's log")

        uninstall_log = os.path.join(machine.folder, "uninstall.log")
        machine.run(["msiexec", "/x", "Z:" + msi.replace("/", "\\"), "/qn", "/l*v",
                     "Z:" + uninstall_log.replace("/", "\\")], deadline_s=180)
        rc, out = machine.run(["reg", "query", r"HKLM\System\CurrentControlSet\Services\%s" % SERVICE], check=False)
        if rc == 0:
            raise Failure("the service is still registered after the removal:\n" + out)
        if os.path.exists(exe):
            raise Failure("agent.exe is still there after the removal")
        if os.path.exists(log):
            raise Failure("the log is still there after the removal")
        if read(settings) != text:
            raise Failure("the settings file was removed or changed without REMOVE_SETTINGS=1")


def case_refused(msi):
    with installed(msi) as (machine, dev, port, key):
        log = machine.path("ProgramData", "Talvek", "agent.log")
        wait_for_line(log, r"terminal bridge listening")
        machine.run(["net", "stop", SERVICE])
        since = len(read(log).splitlines())
        settings = machine.path("ProgramData", "Talvek", "agent.env")
        text = read(settings)
        # The same settings in a file the installer did not make.
        os.remove(settings)
        with open(settings, "w") as f:
            f.write(text)
        os.chmod(settings, 0o644)

        machine.run(["net", "start", SERVICE], check=False)
        line = wait_for_line(log, r"settings file refused: ", since=since)
        if "agent.env may be read or changed by" not in line:
            raise Failure("the refusal does not say who else may read the file: " + line)
        time.sleep(1)
        if re.search(r"agent bootstrap|terminal bridge listening", "\n".join(read(log).splitlines()[since:])):
            raise Failure("the agent went on after refusing its settings:\n" + read(log))
        if dev.password in read(log):
            raise Failure("the password appears in the agent's log")


CASES = {"service": case_service, "refused": case_refused}


def main():
    args = sys.argv[1:]
    if not args or not args[0].endswith(".msi"):
        print("usage: wine_service_test.py <talvek-agent.msi> [case...]\ncases: %s" % ", ".join(CASES),
              file=sys.stderr)
        return 2
    msi = os.path.abspath(args[0])
    names = args[1:] or list(CASES)
    failed = 0
    for name in names:
        start = time.monotonic()
        try:
            CASES[name](msi)
            print("PASS %s (%.1fs)" % (name, time.monotonic() - start))
        except Exception as e:  # every way a case can fail is reported, and the next case still runs
            failed += 1
            print("FAIL %s (%.1fs): %s" % (name, time.monotonic() - start, e))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
