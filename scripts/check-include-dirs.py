#!/usr/bin/env python3
"""Each include/ folder holds a folder's interface and nothing else.

A header under FOLDER/include/ must be used from outside FOLDER (included by a file of another
folder, or by a header of FOLDER/include/ that is itself used so), or be named in FOLDER/README.md
as the public interface of a deliverable that outside programs call (a line that names the header
by its path under include/, in the README's "Public interface" section). Everything else belongs
beside the sources in FOLDER/src/. A folder nested in another with an include/ of its own (for
instance platform/http/http1/ in platform/http/) counts as another folder. The folder's own tests
reach its internals through the test-only path of its CMakeLists.txt and do not count as users.

Usage: scripts/check-include-dirs.py [--list]   (--list prints every header with its users)
Exit status 1 when a header is not part of its folder's interface.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp|cxx|inc|ipp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def tracked_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"], capture_output=True,
                         text=True, check=True).stdout
    return [f for f in out.splitlines() if SOURCE.search(f) and not f.startswith("build")]


def owner_folders(files):
    """Folders that hold an include/ folder, deepest first."""
    owners = set()
    for f in files:
        parts = f.split("/")
        if "include" in parts[:-1]:
            owners.add("/".join(parts[:parts.index("include")]))
    return sorted(owners, key=lambda d: -d.count("/"))


def folder_of(path, owners):
    for d in owners:
        if path.startswith(d + "/"):
            return d
    return None


def readme_interface(folder):
    """Headers the folder's README names as a deliverable's public interface."""
    named = set()
    try:
        text = open(os.path.join(ROOT, folder, "README.md"), encoding="utf-8").read()
    except OSError:
        return named
    m = re.search(r"^#+\s*Public interface\b.*?$(.*?)(?=^#|\Z)", text, re.M | re.S)
    if m:
        for h in re.findall(r"include/([\w./+-]+\.h(?:pp)?)", m.group(1)):
            named.add(h)
    return named


def main():
    files = tracked_files()
    owners = owner_folders(files)
    headers = {}  # path -> (folder, path under include/)
    by_rel = {}  # path under include/ -> [paths]
    for f in files:
        parts = f.split("/")
        if "include" not in parts[:-1]:
            continue
        i = parts.index("include")
        folder = "/".join(parts[:i])
        rel = "/".join(parts[i + 1:])
        headers[f] = (folder, rel)
        by_rel.setdefault(rel, []).append(f)

    users = {h: set() for h in headers}  # header -> files that include it
    for f in files:
        try:
            text = open(os.path.join(ROOT, f), encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        for inc in INCLUDE.findall(text):
            local = os.path.normpath(os.path.join(os.path.dirname(f), inc))
            targets = [local] if local in headers else by_rel.get(inc, [])
            for h in targets:
                users[h].add(f)

    public = set()
    for h, (folder, rel) in headers.items():
        if rel in readme_interface(folder) or any(folder_of(u, owners) != folder for u in users[h]):
            public.add(h)
    # A header that a public header includes is public too: callers cannot use one without the other.
    changed = True
    while changed:
        changed = False
        for h in headers:
            if h not in public and any(u in public for u in users[h]):
                public.add(h)
                changed = True

    if "--list" in sys.argv:
        for h in sorted(headers):
            print(("public  " if h in public else "INTERNAL"), h, " ".join(sorted(users[h])))
        return 0
    internal = sorted(set(headers) - public)
    for h in internal:
        print(f"{h}: used only inside {headers[h][0]}/; move it beside the sources (src/) "
              f"or name it in {headers[h][0]}/README.md under 'Public interface'")
    if internal:
        print(f"{len(internal)} header(s) in include/ folders are not their folder's interface")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
