"""The build backend that pyproject.toml names: setuptools' own, after a
check that the environment has what it needs.

With build isolation pip installs setuptools and wheel for the build (the
`requires` of pyproject.toml).  Without it (`--no-build-isolation`) the build
uses the environment's own, and where they are missing this says so in one
line with the command that installs them, rather than with the import
error of a module the user never named.
"""

FIX = "python -m pip install setuptools wheel"

try:
    import setuptools
except ImportError:
    raise SystemExit("vemro: building needs setuptools in this environment "
                     "(a build without isolation uses the installed one): " + FIX)


def _setuptools_needs_wheel():
    # From 70.1 setuptools makes wheels (and their metadata) on its own.
    major, minor = (int(part) for part in setuptools.__version__.split(".")[:2])
    return (major, minor) < (70, 1)


if _setuptools_needs_wheel():
    try:
        import wheel  # noqa: F401
    except ImportError:
        raise SystemExit("vemro: building with setuptools %s needs the wheel package in "
                         "this environment (a build without isolation uses the installed "
                         "one): %s" % (setuptools.__version__, FIX))

from setuptools.build_meta import *  # noqa: E402,F401,F403 - the hooks pip calls
from setuptools.build_meta import __all__  # noqa: E402,F401
