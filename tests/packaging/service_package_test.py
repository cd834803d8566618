#!/usr/bin/env python3
"""The Linux package, installed and started the way systemd would start it.

    /usr/bin/python3 tests/packaging/service_package_test.py \\
        --cpack /usr/bin/cpack --config build/CPackConfig.cmake --version 0.1.0

Makes talvek-agent_<version>_<arch>.deb from the build folder with cpack (into
a temporary folder), checks what the package holds and what it asks for,
installs it with dpkg into a private root (never into /), runs
`systemd-analyze verify` on the installed unit when that program exists, then
reads ExecStart, EnvironmentFile, User and WorkingDirectory from the installed
unit, fills the installed settings file as an admin would (SERVER_URL naming a
development control server on 127.0.0.1), and starts the installed binary with
the environment systemd gives a service: that file, parsed as systemd parses
its simple KEY=VALUE lines, the manager's PATH and the unit user's HOME, USER,
LOGNAME and SHELL; as that user, in that folder. The agent must bootstrap,
answer a ping on the local connect route, give a shell running as the unit's
user, and end with exit status 0 on SIGTERM before the unit's stop time-out.

Everything stays on 127.0.0.1; every wait has a deadline; the temporary folder
and every process started here are gone at the end. Exit status 0 when every
check passed.
"""
import argparse
import asyncio
import ctypes
import io
import json
import os
import pwd
import re
import secrets
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from agent_processes import ACCOUNT, DevServer, Failure, LineLog, free_port  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "talvek-agent"
UNIT = "/lib/systemd/system/talvek-agent.service"
CONFFILE = "/etc/talvek/agent.env"
# The PATH systemd gives system services on Debian 12.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Settings the shipped file offers to the admin, each commented out.
PLACEHOLDERS = ("SERVER_URL", "AGENT_ACCOUNT", "AGENT_PASSWORD", "AGENT_ENABLE_TERMINAL_BRIDGE",
                "AGENT_ENABLE_LOCAL_BROWSER_TERMINAL", "AGENT_ENABLE_REMOTE_TERMINAL_P2P", "TERMINAL_LISTEN_ADDR")
# A sanitizer build's runtime options belong to the build, not to the unit;
# they are the only thing passed on from this test's own environment.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")
STEP_DEADLINE = 60
COMMAND_DEADLINE = 120


def run(argv, what, timeout=COMMAND_DEADLINE, **kw):
    try:
        p = subprocess.run(argv, capture_output=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise Failure("%s: still running after %d s: %s" % (what, timeout, shlex.join(argv)))
    if p.returncode != 0:
        raise Failure("%s: exit status %d from %s\n%s%s" % (what, p.returncode, shlex.join(argv),
                                                          p.stdout.decode(errors="replace"),
                                                          p.stderr.decode(errors="replace")))
    return p


def unit_settings(text):
    """[section] -> {key: [values]} of a unit file, with systemd's comments and
    continuation lines."""
    sections, section, pending = {}, None, ""
    for raw in text.splitlines():
        line = pending + raw.strip()
        pending = ""
        if not line or line[0] in "#;":
            continue
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if line.startswith("[") and line.endswith("]"):
            section = sections.setdefault(line[1:-1], {})
            continue
        key, sep, value = line.partition("=")
        if not sep or section is None:
            raise Failure("unit line not understood: %r" % raw)
        section.setdefault(key.strip(), []).append(value.strip())
    return sections


def last(settings, key):
    values = [v for v in settings.get(key, []) if v]
    return values[-1] if values else None


def seconds(value):
    """A systemd time span of the forms a unit uses here: 20, 20s, 500ms, 1min 30s."""
    units = {"": 1, "s": 1, "sec": 1, "ms": 0.001, "m": 60, "min": 60}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", value):
        if unit not in units:
            raise Failure("time span not understood: %r" % value)
        total += float(number) * units[unit]
    return total


def environment_file(text):
    """KEY=VALUE lines as systemd reads an EnvironmentFile: '#' and ';' lines
    and lines without '=' skipped, blanks around key and value dropped, one
    pair of quotes around a whole value taken off (backslash escapes inside
    double quotes). Line continuations are not used here, and refused."""
    env = {}
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.endswith("\\"):
            raise Failure("continued line in the environment file: %r" % raw)
        key, sep, value = line.partition("=")
        if not sep:
            continue
        key, value = key.strip(), value.strip()
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
            raise Failure("not a variable name in the environment file: %r" % raw)
        if len(value) >= 2 and value[0] == value[-1] == "'":
            value = value[1:-1]
        elif len(value) >= 2 and value[0] == value[-1] == '"':
            value = re.sub(r"\\(.)", r"\1", value[1:-1])
        env[key] = value
    return env


def build_package(args, tmp):
    out = os.path.join(tmp, "package")
    run([args.cpack, "-G", "DEB", "--config", args.config, "-B", out], "cpack")
    arch = run(["dpkg", "--print-architecture"], "dpkg").stdout.decode().strip()
    debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
    want = "%s_%s_%s.deb" % (PACKAGE, args.version, arch)
    if debs != [want]:
        raise Failure("cpack made %s, want %s" % (debs, want))
    return os.path.join(out, want)


def check_control(deb):
    ctrl = run(["dpkg-deb", "--ctrl-tarfile", deb], "dpkg-deb").stdout
    with tarfile.open(fileobj=io.BytesIO(ctrl)) as tar:
        members = {os.path.basename(m.name): m for m in tar.getmembers() if m.isfile()}
        scripts = sorted(set(members) & {"preinst", "postinst", "prerm", "postrm", "config", "triggers"})
        if scripts:
            raise Failure("the package has maintainer scripts: %s" % scripts)
        conffiles = tar.extractfile(members["conffiles"]).read().decode().split() if "conffiles" in members else []
        if CONFFILE not in conffiles:
            raise Failure("%s is not a conffile (conffiles: %s)" % (CONFFILE, conffiles))


def check_depends(deb, root):
    """Every library a program of the package names is in a package the .deb
    depends on."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"], "dpkg-deb").stdout.decode()
    wanted = {re.split(r"[\s(:]", d.strip().split("|")[0].strip())[0] for d in depends.split(",") if d.strip()}
    listed = run(["dpkg", "--root=" + root, "-L", PACKAGE], "dpkg -L").stdout.decode().split("\n")
    programs = []
    for path in (os.path.join(root, p.lstrip("/")) for p in listed if p.strip()):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    programs.append(path)
    if not programs:
        raise Failure("the package holds no program")
    for binary in programs:
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            run(["readelf", "-d", binary], "readelf").stdout.decode())
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary], "ldd").stdout.decode(), re.M))
        for soname in needed:
            path = resolved.get(soname)
            if not path:
                raise Failure("ldd does not resolve %s of %s" % (soname, binary))
            # A merged /usr: dpkg may know the file under either name.
            candidates = [path, os.path.realpath(path)]
            candidates += [p[4:] if p.startswith("/usr/") else "/usr" + p for p in list(candidates)]
            owner = None
            for candidate in candidates:
                p = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, timeout=STEP_DEADLINE)
                if p.returncode == 0:
                    owner = p.stdout.decode().split(":")[0].strip()
                    break
            if owner is None:
                raise Failure("no Debian package holds %s (%s)" % (soname, path))
            if owner not in wanted:
                raise Failure("%s needs %s from %s, which Depends does not name: %s"
                              % (binary, soname, owner, depends.strip()))


def install(deb, tmp):
    root = os.path.join(tmp, "root")
    admin = os.path.join(root, "var", "lib", "dpkg")
    for sub in ("info", "updates"):
        os.makedirs(os.path.join(admin, sub))
    open(os.path.join(admin, "status"), "w").close()
    # The private root holds none of the libraries, so dependencies are
    # forced here and checked against the building machine in check_depends.
    argv = ["dpkg", "--root=" + root, "--log=" + os.path.join(tmp, "dpkg.log"), "--force-depends", "-i", deb]
    if os.geteuid() != 0:
        argv.insert(1, "--force-not-root")
    run(argv, "dpkg -i")
    status = run(["dpkg", "--root=" + root, "-s", PACKAGE], "dpkg -s").stdout.decode()
    if "Status: install ok installed" not in status:
        raise Failure("dpkg does not have the package installed:\n%s" % status)
    return root


def verify_unit(root):
    analyze = shutil.which("systemd-analyze")
    host_units = "/usr/lib/systemd/system"
    if not analyze or not os.path.isdir(host_units):
        print("skipped: systemd-analyze verify (no systemd-analyze or no %s here)" % host_units)
        return
    # verify needs the unit's implicit dependencies (sysinit.target, ...): the
    # building machine's units stand in for the target machine's.
    shutil.copytree(host_units, os.path.join(root, host_units.lstrip("/")), symlinks=True, dirs_exist_ok=True)
    p = subprocess.run([analyze, "--root=" + root, "--man=no", "--recursive-errors=no", "verify",
                        os.path.basename(UNIT)], capture_output=True, timeout=STEP_DEADLINE)
    said = (p.stdout + p.stderr).decode(errors="replace").strip()
    # A setting systemd does not understand is only a warning: any output fails.
    if p.returncode != 0 or said:
        raise Failure("systemd-analyze verify: exit status %d\n%s" % (p.returncode, said))
    print("systemd-analyze verify: clean")


def check_unit(service, unit, installed_path):
    """What the unit promises: restarts, stops in order, starts after the network."""
    expect = [
        ("Unit", "After", lambda v: "network-online.target" in " ".join(v)),
        ("Unit", "Wants", lambda v: "network-online.target" in " ".join(v)),
        ("Service", "Restart", lambda v: v[-1:] == ["on-failure"]),
        ("Service", "RestartSec", lambda v: 0 < seconds(v[-1]) <= 30),
        # The whole control group, so that nothing the shells started stays.
        ("Service", "KillMode", lambda v: v[-1:] in ([], ["control-group"])),
        ("Install", "WantedBy", lambda v: "multi-user.target" in " ".join(v)),
    ]
    for section, key, ok in expect:
        values = unit.get(section, {}).get(key, [])
        if not ok(values):
            raise Failure("%s: [%s] %s=%s is not what the service needs" % (installed_path, section, key, values))
    stop = seconds(last(service, "TimeoutStopSec") or "90s")
    if stop < 5:
        raise Failure("TimeoutStopSec=%s leaves the agent no time to close its shells" % stop)
    return stop


def check_conffile(path):
    if not os.path.isfile(path):
        raise Failure("the unit's EnvironmentFile is not installed (%s)" % path)
    st = os.stat(path)
    if stat.S_IMODE(st.st_mode) != 0o600 or st.st_uid != 0 or st.st_gid != 0:
        raise Failure("%s: mode %o owner %d:%d, want 600 root:root" % (path, stat.S_IMODE(st.st_mode),
                                                                       st.st_uid, st.st_gid))


def fill_settings(path, values):
    """Uncomments and sets each placeholder, as an admin edits the file; the
    file is rewritten in place, so it keeps its mode and owner."""
    with open(path) as f:
        text = f.read()
    shipped = environment_file(text)
    if shipped:
        raise Failure("%s as shipped sets %s; it should only offer placeholders" % (path, sorted(shipped)))
    for key in PLACEHOLDERS:
        if not re.search(r"^#\s*%s=" % key, text, re.M):
            raise Failure("%s offers no commented %s=" % (path, key))
    for key, value in values.items():
        text, n = re.subn(r"^#\s*%s=.*$" % key, lambda _: "%s=%s" % (key, value), text, count=1, flags=re.M)
        if n == 0:
            text += "%s=%s\n" % (key, value)
    with open(path, "r+") as f:
        f.write(text)
        f.truncate()


def service_environment(file_env, user):
    env = {"PATH": SERVICE_PATH}
    if user:
        env.update(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name, SHELL=user.pw_shell)
    env.update(file_env)
    env.update({k: os.environ[k] for k in SANITIZER_OPTIONS if k in os.environ})
    return env


async def ping_and_whoami(url):
    """A ping on the local connect route, then a shell on slot 1 asked for its user."""
    async with websockets.connect(url, ping_interval=None, open_timeout=STEP_DEADLINE, close_timeout=5,
                                  max_size=None) as ws:
        await ws.send(json.dumps({"type": "ping", "timestamp": 4242}))
        end = time.monotonic() + STEP_DEADLINE
        pong, output = None, ""
        # The command's echo shows "uid=$(", the output the expanded number.
        await ws.send(json.dumps({"type": "input", "text": 'echo "uid=$(id -u) home=$HOME|"\r'}))
        while True:
            m = re.search(r"uid=(\d+) home=([^|\s]*)\|", output)
            if pong is not None and m:
                return pong, int(m.group(1)), m.group(2)
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("within %d s: pong %r, shell output %r" % (STEP_DEADLINE, pong, output[-500:]))
            msg = json.loads(await asyncio.wait_for(ws.recv(), left))
            if msg.get("type") == "pong":
                pong = msg
            elif msg.get("type") == "output":
                output += msg.get("text", "")


def exec_start(root, service):
    """ExecStart's command line, its program taken from the private root."""
    line = last(service, "ExecStart")
    if not line:
        raise Failure("the unit has no ExecStart")
    argv = shlex.split(line)
    argv[0] = argv[0].lstrip("-@:+!")
    if not argv[0].startswith("/"):
        raise Failure("ExecStart names no absolute path: %r" % line)
    binary = os.path.join(root, argv[0].lstrip("/"))
    if not os.access(binary, os.X_OK) or not os.path.isfile(binary):
        raise Failure("ExecStart=%s: not installed as an executable file (%s)" % (argv[0], binary))
    return [binary] + argv[1:]


def die_with_parent():
    # A test killed on its time-out leaves no agent behind.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start_as_unit(argv, service, file_env, stop_deadline):
    user_name = last(service, "User")
    user = pwd.getpwnam(user_name) if user_name else None
    cwd = last(service, "WorkingDirectory") or "/"
    cwd = cwd.lstrip("-")
    if cwd == "~":
        cwd = user.pw_dir if user else "/root"
    as_user = {}
    if user and user.pw_uid != os.geteuid():
        if os.geteuid() != 0:
            raise Failure("the unit runs as %s; this test must run as root to start it so" % user_name)
        as_user = dict(user=user.pw_uid, group=user.pw_gid,
                       extra_groups=os.getgrouplist(user.pw_name, user.pw_gid))
    want_uid = user.pw_uid if user else 0
    want_home = user.pw_dir if user else ""

    proc = subprocess.Popen(argv, env=service_environment(file_env, user), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True, preexec_fn=die_with_parent, **as_user)
    log = LineLog(proc.stdout, "the agent")
    try:
        log.wait_for(r"agent bootstrap flow completed .*error_code=0")
        port = file_env["TERMINAL_LISTEN_ADDR"].rsplit(":", 1)[1]
        url_line = r"local browser terminal url=http://127\.0\.0\.1:%s/terminal\?key=(\S+)" % port
        key = re.search(url_line, log.wait_for(url_line)).group(1)
        log.wait_for(r"terminal bridge listening addr=127\.0\.0\.1:%s local_browser=true" % port)
        url = "ws://127.0.0.1:%s/terminal/local/connect?slot=1&key=%s" % (port, key)
        pong, uid, home = asyncio.run(ping_and_whoami(url))
        if pong.get("timestamp") != 4242:
            raise Failure("pong does not echo the timestamp: %r" % pong)
        if uid != want_uid or home != want_home:
            raise Failure("the shell runs as uid %d with HOME=%r, want the unit's user: uid %d, HOME=%r"
                          % (uid, home, want_uid, want_home))

        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=stop_deadline)
        except subprocess.TimeoutExpired:
            raise Failure("still running %.0f s (the unit's TimeoutStopSec) after SIGTERM" % stop_deadline)
        took = time.monotonic() - began
        if rc != 0:
            raise Failure("exit status %d after SIGTERM, want 0" % rc)
        log.wait_for(r"agent shutdown signal=SIGTERM", 5)
        if file_env["AGENT_PASSWORD"] in log.text():
            raise Failure("the password appears in the agent's log")
        print("agent: bootstrapped, pong, shell as uid %d; SIGTERM -> exit 0 in %.2f s" % (uid, took))
    except Exception as e:
        raise Failure("%s\nagent log:\n  %s" % (e, "\n  ".join(log.text().splitlines()[-30:])))
    finally:
        if proc.poll() is None:
            # Its session: the agent and any shell it left.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--config", required=True, help="CPackConfig.cmake of the build folder")
    ap.add_argument("--version", required=True, help="the version the package must carry")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="agent-package-test-")
    # A unit user other than root must reach the installed binary.
    os.chmod(tmp, 0o711)
    dev = None
    try:
        deb = build_package(args, tmp)
        check_control(deb)
        root = install(deb, tmp)
        unit_path = os.path.join(root, UNIT.lstrip("/"))
        if not os.path.isfile(unit_path):
            raise Failure("the unit is not installed at %s" % UNIT)
        with open(unit_path) as f:
            unit = unit_settings(f.read())
        service = unit.get("Service", {})
        stop_deadline = check_unit(service, unit, UNIT)
        verify_unit(root)

        env_path = last(service, "EnvironmentFile")
        if not env_path:
            raise Failure("the unit has no EnvironmentFile")
        env_path = os.path.join(root, env_path.lstrip("-").lstrip("/"))
        check_conffile(env_path)
        argv = exec_start(root, service)
        check_depends(deb, root)

        dev = DevServer()
        fill_settings(env_path, {
            "SERVER_URL": dev.url,
            "AGENT_ACCOUNT": ACCOUNT,
            # Quoted, as an admin may write it; systemd takes the quotes off.
            "AGENT_PASSWORD": '"%s"' % dev.password,
            "AGENT_ENABLE_LOCAL_BROWSER_TERMINAL": "1",
            "TERMINAL_LISTEN_ADDR": "127.0.0.1:%d" % free_port(),
        })
        check_conffile(env_path)
        with open(env_path) as f:
            file_env = environment_file(f.read())
        start_as_unit(argv, service, file_env, stop_deadline)
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1
    finally:
        if dev:
            dev.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
