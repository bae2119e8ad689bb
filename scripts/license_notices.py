#!/usr/bin/env python3
"""Writes the licence notices of the native components QEL ships with.

From the libraries the given programs and libraries load directly (their ELF NEEDED entries,
resolved by ldd) or open themselves at run time (--opens), the Debian packages that hold them, and a few components that are compiled in
(headers) or shipped beside the program (fonts), it writes:

  THIRD_PARTY_NOTICES.txt  one numbered group per component, the heading framed by dashed rules,
                           the body the packages' /usr/share/doc/<package>/copyright texts;
  LGPL-3.0.txt, GPL-3.0.txt  the full texts from /usr/share/common-licenses.

Runs offline. A file is rewritten only when its text changes.
"""
import argparse
import os
import re
import subprocess
import sys

RULE = "-" * 72

# Debian binary packages by the component name shown in the licences dialog.
COMPONENTS = [
    (re.compile(r"^lib(avcodec|avformat|avutil|swscale|swresample|avfilter|avdevice|postproc)\d+$"), "FFmpeg"),
    (re.compile(r"^libqt6"), "Qt 6"),
    (re.compile(r"^(libqcoro6|qcoro-qt6)"), "QCoro"),
    (re.compile(r"^libsodium\d+$"), "libsodium"),
    (re.compile(r"^libglib2\.0-0"), "GLib"),
    (re.compile(r"^libpulse\d+$"), "PulseAudio client library"),
    (re.compile(r"^libspeexdsp\d+$"), "SpeexDSP"),
    (re.compile(r"^libturbojpeg\d+$"), "libjpeg-turbo"),
    (re.compile(r"^libusb-1\.0-0$"), "libusb"),
    (re.compile(r"^libqrencode\d+$"), "libqrencode"),
    (re.compile(r"^libsecret-1-0$"), "libsecret"),
    (re.compile(r"^libzip\d+$"), "libzip"),
    (re.compile(r"^libdbus-1-\d+$"), "D-Bus"),
    (re.compile(r"^libc6$"), "GNU C Library"),
    (re.compile(r"^(libstdc\+\+6|libgcc-s1)$"), "GCC runtime libraries"),
]

# Compiled in from headers: always part of the program.
BUILT_IN = [("nlohmann/json", "nlohmann-json3-dev"), ("QCoro", "qcoro-qt6-dev")]

# The fonts under assets/fonts, by family, with the licence file beside them.
FONTS = [("IBM Plex Sans", "OFL-IBMPlex.txt"), ("IBM Plex Mono", "OFL-IBMPlex.txt"), ("Doto", "OFL-Doto.txt")]

LGPL = "/usr/share/common-licenses/LGPL-3"
GPL = "/usr/share/common-licenses/GPL-3"


def fail(message):
    sys.exit("license_notices: " + message)


def needed(binary):
    """The direct dependencies of an ELF file, resolved to paths."""
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    env = dict(os.environ, LC_ALL="C")
    resolved = {}
    for line in subprocess.run(["ldd", binary], capture_output=True, text=True, check=True, env=env).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m.group(1)] = m.group(2)
    return [resolved[n] for n in names if n in resolved]


def owners(paths):
    """Debian package of each path (missing for files of no package, such as our own)."""
    variants = {}
    for p in paths:
        real = os.path.realpath(p)
        for v in {p, real}:
            variants[v] = p
            if v.startswith("/usr/"):
                variants[v[4:]] = p
            else:
                variants["/usr" + v] = p
    proc = subprocess.run(["dpkg-query", "-S"] + sorted(variants), capture_output=True, text=True)
    found = {}
    for line in proc.stdout.splitlines():
        pkg, _, path = line.partition(": ")
        pkg = pkg.split(":")[0].split(",")[0].strip()
        original = variants.get(path.strip())
        if original and original not in found:
            found[original] = pkg
    return found


def component_of(package):
    for pattern, name in COMPONENTS:
        if pattern.search(package):
            return name
    return package


def version_of(package):
    proc = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return proc.stdout.strip() if proc.returncode == 0 else ""


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().replace("\r\n", "\n")


def is_rule(line):
    t = line.strip()
    return len(line) >= 40 and t != "" and set(t) == {"-"}


def headings(text):
    """The group names a reader of the notices format finds in text."""
    lines = text.split("\n")
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    out = []
    i = 0
    while i < len(lines):
        if 0 < i < len(lines) - 1 and is_rule(lines[i - 1]) and is_rule(lines[i + 1]):
            m = re.match(r"^\d+\.\s+(.+)$", lines[i].strip())
            if m:
                out.append(m.group(1).strip())
                i += 2
                continue
        i += 1
    return out


def build(binaries, fonts_dir, opens=()):
    groups = {}  # name -> list of (packages, text)

    def add(name, label, text):
        entries = groups.setdefault(name, [])
        for entry in entries:
            if entry[1] == text:
                entry[0].append(label)
                return
        entries.append(([label], text))

    paths = []
    for b in binaries:
        for p in needed(b):
            if p not in paths:
                paths.append(p)
    for p in opens:
        p = os.path.realpath(p)
        if not os.path.isfile(p):
            fail("no library file %s" % p)
        if p not in paths:
            paths.append(p)
    pkgs = owners(paths)
    packages = {}
    for p in paths:
        if p in pkgs and pkgs[p] not in packages:
            packages[pkgs[p]] = component_of(pkgs[p])
    for name, pkg in BUILT_IN:
        packages.setdefault(pkg, name)
    for pkg, name in packages.items():
        copyright = "/usr/share/doc/%s/copyright" % pkg
        if not os.path.isfile(copyright):
            fail("no copyright file for package %s" % pkg)
        version = version_of(pkg)
        add(name, "%s %s" % (pkg, version) if version else pkg, read(copyright).strip("\n"))
    for family, file in FONTS:
        path = os.path.join(fonts_dir, file)
        if not os.path.isfile(path):
            fail("missing font licence %s" % path)
        add(family, "assets/fonts/" + file, read(path).strip("\n"))
    if "FFmpeg" not in groups:
        fail("the programs neither link nor open FFmpeg")

    out = [
        "QEL: notices of third-party components",
        "",
        "QEL's native components use the software below. Each component is under its",
        "authors' own license; the texts follow, as the Debian packages the program was",
        "built from carry them. FFmpeg's LGPL-3.0 and GPL-3.0 texts are in LGPL-3.0.txt",
        "and GPL-3.0.txt beside this file.",
        "",
    ]
    names = sorted(groups, key=str.lower)
    for n, name in enumerate(names, 1):
        out += [RULE, "%d. %s" % (n, name), RULE, ""]
        for labels, text in groups[name]:
            out += ["From: " + ", ".join(labels), "", text, ""]
    text = "\n".join(out)
    found = headings(text)
    if found != names:
        fail("a notice text reads as a group heading: found %s" % [f for f in found if f not in names])
    return text


def write_if_changed(path, text):
    try:
        if read(path) == text:
            return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", action="append", required=True, help="folder to write the three files to")
    ap.add_argument("--fonts", required=True, help="the folder of the shipped fonts")
    ap.add_argument("--stamp", help="touched when done")
    ap.add_argument("--opens", action="append", default=[],
                    help="a library the programs open at run time (any link to its file)")
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    notices = build(args.binaries, args.fonts, args.opens)
    lgpl, gpl = read(LGPL), read(GPL)
    for folder in args.out:
        os.makedirs(folder, exist_ok=True)
        write_if_changed(os.path.join(folder, "THIRD_PARTY_NOTICES.txt"), notices)
        write_if_changed(os.path.join(folder, "LGPL-3.0.txt"), lgpl)
        write_if_changed(os.path.join(folder, "GPL-3.0.txt"), gpl)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("")


if __name__ == "__main__":
    main()
