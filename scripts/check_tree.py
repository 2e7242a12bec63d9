#!/usr/bin/env python3
"""Checks of the tree's own rules, run by CTest (see tests/CMakeLists.txt).

  os-headers  no file outside platform/ and tests/ includes an operating-system header
  includes    includes between mesh0/ folders and between client/ folders follow the
              one-way maps in ARCHITECTURE.md;
              platform/ includes nothing of mesh0/ or client/, mesh0/ nothing of client/
  format      every tracked C++ file is formatted as .clang-format says
  param-names PROGRAM...  every parameterised test of the GoogleTest programs
              prints its case readably (a PrintTo or a printable type), never
              as raw bytes ("GetParam() = 72-byte object <1E-AA ...>")

Each prints the offending lines and exits 1 when a rule is broken.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPP = (".cpp", ".hpp", ".h", ".cc")

# POSIX, Linux and Windows headers: the operating system's interfaces.
OS_HEADER = re.compile(
    r"^\s*#\s*include\s*<("
    r"(sys|linux|asm|netinet|arpa|net|netpacket|bits)/[^>]+"
    r"|(unistd|fcntl|poll|dlfcn|pthread|ifaddrs|netdb|termios|pwd|grp|dirent|spawn|sched|syslog|signal|semaphore"
    r"|mqueue|aio|libgen|glob|wordexp|utmp|paths|err|ucontext|link|elf|sysexits|execinfo|malloc|alloca)\.h"
    r"|(windows|winsock2?|ws2tcpip|iphlpapi|winternl|ntstatus|shlobj|objbase|combaseapi|wtypes|winioctl)\.h"
    r")>",
    re.I,
)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def tracked_files():
    try:
        out = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True, text=True).stdout
        names = out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(ROOT):
            dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build") and d != "node_modules"]
            names += [os.path.relpath(os.path.join(top, f), ROOT) for f in files]
    return sorted(n for n in names if n.endswith(CPP) and os.path.isfile(os.path.join(ROOT, n)))


def lines_of(name):
    with open(os.path.join(ROOT, name), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def check_os_headers():
    bad = []
    for name in tracked_files():
        if name.startswith(("platform/", "tests/")):
            continue
        for no, line in enumerate(lines_of(name), 1):
            if OS_HEADER.match(line):
                bad.append(f"{name}:{no}: {line.strip()} (reach the system through platform/)")
    return bad


def layer_map(top):
    """The 'folder: the folders it sits on' block `<top>-layers` of
    ARCHITECTURE.md, closed transitively."""
    direct, inside = {}, False
    for line in lines_of("ARCHITECTURE.md"):
        if line.strip() == f"```{top}-layers":
            inside = True
        elif inside and line.strip() == "```":
            break
        elif inside and ":" in line:
            folder, below = line.split(":", 1)
            direct[folder.strip()] = below.split()
    if not direct:
        sys.exit(f"ARCHITECTURE.md has no {top}-layers block")
    closed = {}

    def below(folder, seen=()):
        if folder in seen:
            sys.exit(f"the map in ARCHITECTURE.md has a cycle through {folder}")
        if folder not in closed:
            out = set()
            for d in direct.get(folder, []):
                out |= {d} | below(d, seen + (folder,))
            closed[folder] = out
        return closed[folder]

    for folder in direct:
        below(folder)
    return closed


def check_includes():
    allowed = {top: layer_map(top) for top in ("mesh0", "client")}
    bad = []
    for name in tracked_files():
        parts = name.split("/")
        if parts[0] not in ("mesh0", "client", "platform"):
            continue
        for no, line in enumerate(lines_of(name), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")
            why = None
            if parts[0] == "platform" and target[0] in ("mesh0", "client"):
                why = "platform/ includes nothing of mesh0/ or client/"
            elif parts[0] == "mesh0" and target[0] == "client":
                why = "mesh0/ includes nothing of client/"
            elif parts[0] in allowed and target[0] == parts[0] and len(parts) > 2 and len(target) > 2:
                top, src, dst, layers = parts[0], parts[1], target[1], allowed[parts[0]]
                if src not in layers:
                    why = f"{top}/{src}/ is not in the map of ARCHITECTURE.md"
                elif dst != src and dst not in layers[src]:
                    below = ", ".join(f"{top}/{d}/" for d in sorted(layers[src]))
                    why = (f"{top}/{src}/ may include only {below} besides itself" if below else
                           f"{top}/{src}/ includes no other {top}/ folder")
                    why += "; the map is in ARCHITECTURE.md"
            if why:
                bad.append(f"{name}:{no}: {line.strip()} ({why})")
    return bad


def check_format():
    """Every tracked C++ file (git ls-files, so files added later are checked
    too) against .clang-format; names each file that differs and its first
    differing line."""
    files = tracked_files()
    tool = os.environ.get("CLANG_FORMAT", "clang-format")
    first = {}
    for i in range(0, len(files), 200):
        try:
            r = subprocess.run([tool, "--dry-run", "-Werror", *files[i : i + 200]], cwd=ROOT, capture_output=True,
                               text=True)
        except OSError as e:
            return [f"cannot run {tool}: {e} (Debian package clang-format, see scripts/packages.txt)"]
        found = False
        for line in r.stderr.splitlines():
            m = re.match(r"^(.+?):(\d+):\d+: (?:error|warning):", line)
            if m:
                found = True
                first.setdefault(os.path.relpath(os.path.join(ROOT, m.group(1)), ROOT), int(m.group(2)))
        if r.returncode != 0 and not found:
            return [r.stderr.strip() or f"{tool} failed with exit code {r.returncode}"]
    bad = [f"{name}:{line}: not formatted as .clang-format says (first difference here)"
           for name, line in sorted(first.items())]
    if bad:
        bad.append(f"{len(first)} file(s) unformatted; fix with: clang-format -i <file>")
    return bad


RAW_PARAM = re.compile(r"GetParam\(\) = \d+-byte object <")


def check_param_names(programs):
    bad = []
    for prog in programs:
        r = subprocess.run([prog, "--gtest_list_tests"], capture_output=True, text=True, errors="replace")
        if r.returncode != 0:
            bad.append(f"{prog} --gtest_list_tests failed with exit code {r.returncode}")
            continue
        suite = ""
        for line in r.stdout.splitlines():
            if not line.startswith(" "):
                suite = line.split("#")[0].strip()
            elif RAW_PARAM.search(line):
                test = line.split("#")[0].strip()
                bad.append(f"{os.path.basename(prog)}: {suite}{test} prints its parameter as raw bytes "
                           f"(give the case type a PrintTo): {line.split('#', 1)[1].strip()[:80]}")
    return bad


CHECKS = {"os-headers": check_os_headers, "includes": check_includes, "format": check_format,
          "param-names": check_param_names}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in CHECKS or (sys.argv[1] == "param-names") != (len(sys.argv) > 2):
        sys.exit(f"usage: {sys.argv[0]} {'|'.join(CHECKS)} (param-names takes the test programs)")
    check = CHECKS[sys.argv[1]]
    problems = check(sys.argv[2:]) if sys.argv[1] == "param-names" else check()
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
