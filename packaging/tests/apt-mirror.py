#!/usr/bin/python3
"""Prints the mirror and the keyring ("-" for none named) that apt on this machine uses for a
suite's main component, from its deb822 and one-line sources: the first that names it.

usage: apt-mirror.py SUITE
"""
import glob, re, sys
suite = sys.argv[1]
found = []
def take(uris, suites, components, signed_by):
    if suite in suites and "main" in components:
        for uri in uris:
            found.append((uri.rstrip("/"), signed_by or "-"))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"])[0] != "no":
            take(fields.get("uris", []), fields.get("suites", []), fields.get("components", []),
                 " ".join(fields.get("signed-by", [])))
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m:
            options = dict(o.split("=", 1) for o in (m.group(1) or "").split() if "=" in o)
            take([m.group(2)], [m.group(3)], m.group(4).split(), options.get("signed-by", ""))
if found:
    print(*found[0])
