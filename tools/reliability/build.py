"""Builds Vemro and the probe for one interpreter into a directory of its
own, from build_config.py's sources and flags plus extra flags (debug
headers, sanitizers).  The normal build (setup.py) is not touched."""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

import build_config  # noqa: E402

PROBE_SHARED_SOURCES = ["module/constants.cpp"]


def interpreter_config(python, prefix=()):
    code = ("import json, sysconfig; print(json.dumps({'include': sysconfig.get_paths()['include'], "
            "'suffix': sysconfig.get_config_var('EXT_SUFFIX')}))")
    return json.loads(subprocess.check_output(list(prefix) + [python, "-c", code], universal_newlines=True))


def build(python, out_dir, cflags=(), ldflags=(), log=None, prefix=()):
    """Compiles both extensions for `python` into `out_dir`; returns the
    paths of the two shared libraries.  Every command starts with `prefix`
    (the sid root's `run`, for an interpreter that lives there: the build
    then uses that root's headers and g++)."""
    config = interpreter_config(python, prefix)
    os.makedirs(os.path.join(out_dir, "obj"), exist_ok=True)
    compiler = os.environ.get("CXX", "g++")
    base = [compiler, "-fPIC", "-g"] + build_config.COMPILE_ARGS + build_config.STRICT_ARGS + list(cflags)
    base += ["-I" + os.path.join(ROOT, d) for d in build_config.INCLUDE_DIRS]
    base += ["-I" + build_config.write_source_lines(os.path.join(out_dir, "generated"))]
    base += ["-I" + config["include"]]
    objects = {}
    targets = {
        "Vemro": build_config.MODULE_SOURCES + build_config.RUNTIME_SOURCES,
        "_vemro_probe": build_config.PROBE_SOURCES + PROBE_SHARED_SOURCES + build_config.RUNTIME_SOURCES,
    }
    outputs = []
    for name, sources in targets.items():
        objs = []
        for source in sources:
            obj = os.path.join(out_dir, "obj", source.replace("/", "_") + ".o")
            if source not in objects:
                run(list(prefix) + base + ["-c", os.path.join(ROOT, source), "-o", obj], log)
                objects[source] = obj
            objs.append(objects[source])
        target = os.path.join(out_dir, name + config["suffix"])
        run(list(prefix) + [compiler, "-shared", "-o", target] + objs + build_config.LINK_ARGS + list(ldflags),
            log)
        outputs.append(target)
    return outputs


def run(command, log):
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if log is not None:
        log.write(" ".join(command) + "\n" + proc.stdout)
    if proc.returncode != 0:
        raise RuntimeError("build step failed:\n%s\n%s" % (" ".join(command), proc.stdout))
