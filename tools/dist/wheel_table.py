"""The README's table of the wheels: one row per wheel in dist/ (its
interpreter, platform and tags, read from its file name), then one row per
platform for the supported versions that have no wheel for it.  tools/dist
writes it after a release build of every platform that passed; the table
sits between the two marker lines below, and nothing else is changed.
"""

import os
import re

BEGIN = "<!-- wheel table: written by tools/dist, do not edit -->"
END = "<!-- end of wheel table -->"

# vemro-VERSION-cp3X-cp3X-PLATFORM.whl, PLATFORM being tags joined by dots.
_WHEEL = re.compile(r"^vemro-[^-]+-cp(\d)(\d+)-[^-]+-([^-]+)\.whl$")


class TableError(Exception):
    pass


def rows(wheel_names, platform_names, versions, no_wheel_reason):
    """[(interpreter, platform, tags)], in platform then version order.
    versions: the supported (3, X); no_wheel_reason(platform) says why a
    platform lacks the versions it lacks."""
    found = {}
    for name in wheel_names:
        match = _WHEEL.match(name)
        if not match:
            raise TableError("not a wheel name of this project: %s" % name)
        version = (int(match.group(1)), int(match.group(2)))
        tags = match.group(3).split(".")
        platform = next((p for p in platform_names if tags[0].endswith("_" + p)), None)
        if platform is None:
            raise TableError("%s is for none of %s" % (name, ", ".join(platform_names)))
        found[(platform, version)] = tags
    table = []
    for platform in platform_names:
        for version in versions:
            if (platform, version) in found:
                table.append(("%d.%d" % version, platform,
                              ", ".join("`%s`" % tag for tag in found[(platform, version)])))
        lacking = [version for version in versions if (platform, version) not in found]
        if lacking:
            table.append((span(lacking), platform, "no wheel: " + no_wheel_reason(platform)))
    return table


def span(versions):
    """The versions as runs: [(3, 6), (3, 7), (3, 9)] -> "3.6, 3.7, 3.9";
    a run of three or more as "3.6-3.12"."""
    parts, run = [], []
    for version in versions:
        if run and version[1] != run[-1][1] + 1:
            parts.append(run)
            run = []
        run.append(version)
    if run:
        parts.append(run)
    texts = []
    for part in parts:
        if len(part) >= 3:
            texts.append("%d.%d-%d.%d" % (part[0] + part[-1]))
        else:
            texts.extend("%d.%d" % version for version in part)
    return ", ".join(texts)


def markdown(table):
    lines = ["| CPython | platform | wheel tags |", "| --- | --- | --- |"]
    lines += ["| %s | %s | %s |" % row for row in table]
    return "\n".join(lines)


def write(readme, table):
    """Puts the table between the markers of `readme`; True if it changed."""
    with open(readme) as handle:
        text = handle.read()
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        raise TableError("%s has no wheel table markers (%s ... %s)"
                         % (os.path.basename(readme), BEGIN, END))
    new = text[:begin] + BEGIN + "\n" + markdown(table) + "\n" + text[end:]
    if new == text:
        return False
    with open(readme, "w") as handle:
        handle.write(new)
    return True
