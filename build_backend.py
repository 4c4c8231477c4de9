"""The build backend that pyproject.toml names: setuptools' own, after a
check that the environment has what it needs.

With build isolation pip installs setuptools and wheel for the build (the
`requires` of pyproject.toml).  Without it (`--no-build-isolation`) the build
uses the environment's own, and where they are missing or too old this says
so in one line with the command that installs them, rather than with the
import error of a module the user never named.
"""

import os
import re

FIX = "python -m pip install --upgrade setuptools wheel"


def _oldest_setuptools():
    """The oldest setuptools that pyproject.toml's `requires` allows."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pyproject.toml")
    with open(path) as handle:
        match = re.search(r'"setuptools>=([\d.]+)"', handle.read())
    return tuple(int(part) for part in match.group(1).split(".")) if match else (0,)


def _version(module):
    return tuple(int(part) for part in re.findall(r"\d+", module.__version__)[:3])


def _stop(what):
    raise SystemExit("vemro: %s in this environment (a build without isolation uses "
                     "the installed one): %s" % (what, FIX))


try:
    import setuptools
except ImportError:
    _stop("building needs setuptools")

if _version(setuptools) < _oldest_setuptools():
    _stop("building needs setuptools %s or later, not %s"
          % (".".join(map(str, _oldest_setuptools())), setuptools.__version__))

# From 70.1 setuptools makes wheels (and their metadata) on its own.
if _version(setuptools) < (70, 1):
    try:
        import wheel  # noqa: F401
    except ImportError:
        _stop("building with setuptools %s needs the wheel package" % setuptools.__version__)

# The hooks pip calls (build_editable only where setuptools has it: pip then
# falls back to `setup.py develop`).
from setuptools.build_meta import *  # noqa: E402,F401,F403
