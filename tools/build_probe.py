"""Build the test-only probe module `_vemro_probe` into a directory.

    python tools/build_probe.py --out build/probe-py311

It links the same runtime layer (and constant tables) as Vemro, with the
same flags, from build_config.py.  It is never installed.
"""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import build_config  # noqa: E402

try:
    from setuptools import Distribution, Extension
except ImportError as exc:  # 3.12+ venvs have no setuptools of their own
    sys.exit("tools/build_probe.py: this interpreter (%s) has no setuptools (%s); install the "
             "pins of requirements/test-py%d%d.txt into it, or let tools/test_matrix.py make "
             "the venv" % (sys.executable, exc, sys.version_info[0], sys.version_info[1]))

PROBE_SHARED_SOURCES = ["module/constants.cpp"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="directory that receives the built module")
    parser.add_argument("--build-temp", default=None, help="directory for object files")
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    temp = os.path.abspath(args.build_temp or os.path.join(out, "tmp"))
    os.chdir(ROOT)
    extension = Extension(
        "_vemro_probe",
        sources=build_config.PROBE_SOURCES + PROBE_SHARED_SOURCES + build_config.RUNTIME_SOURCES,
        include_dirs=build_config.INCLUDE_DIRS + [
            build_config.write_source_lines(os.path.join(temp, "generated"))],
        # A header or the source lines changed rebuild it too: setuptools
        # looks only at the files named here.
        depends=build_config.HEADERS + [build_config.MODULE_SOURCE],
        extra_compile_args=build_config.compile_args(),
        extra_link_args=build_config.link_args(),
        language="c++",
    )
    dist = Distribution({"name": "vemro-probe", "ext_modules": [extension]})
    cmd = dist.get_command_obj("build_ext")
    cmd.build_lib = out
    cmd.build_temp = temp
    # Compiled anew each time: the flags (VEMRO_PUBLIC_ONLY among them) may
    # have changed since the objects there were made.
    cmd.force = True
    cmd.ensure_finalized()
    cmd.run()
    print(os.path.join(out, cmd.get_ext_filename("_vemro_probe")))


if __name__ == "__main__":
    main()
