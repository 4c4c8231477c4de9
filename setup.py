import atexit
import os
import shutil
import sys
import tempfile

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config  # noqa: E402

# Files that go beside the compiled module: the Python source whose lines
# the module's traceback entries point at (for the interpreter's line cache),
# the type stub (for editors) and the stub again as the stub-only package
# Vemro-stubs (mypy looks for the stubs of a single-file module there only).
# The import system tries extension modules before sources in every folder,
# so `import Vemro` still loads the compiled module.
COMPANIONS = [
    (os.path.join("module", "Vemro.py"), "Vemro.py"),
    (os.path.join("module", "Vemro.pyi"), "Vemro.pyi"),
    (os.path.join("module", "Vemro.pyi"), os.path.join("Vemro-stubs", "__init__.pyi")),
]

# `pip install -e .` builds the module and its companions into this folder
# and puts the folder itself on sys.path: it is the package folder of the
# top-level names (there is no package), so setuptools' build_ext --inplace
# writes there, and its editable install is then a path entry (a .pth file)
# rather than its import finder, which would try the companion Vemro.py
# before the compiled module.  On 3.6 (setuptools 59, `setup.py develop`) the
# egg-info goes here too, beside what the path entry points at.
EDITABLE_DIR = os.path.join("build", "editable")

# setuptools keeps its intermediate files (objects, the staged library, the
# package metadata) in build/ and vemro.egg-info/ of the source tree unless
# told otherwise: they go to a folder of this run, removed when it ends.
SCRATCH = tempfile.mkdtemp(prefix="vemro-setup-")
atexit.register(shutil.rmtree, SCRATCH, True)
OPTIONS = {"build": {"build_base": os.path.join(SCRATCH, "build")}}
if "develop" in sys.argv[1:]:
    os.makedirs(os.path.join(os.path.dirname(os.path.abspath(__file__)), EDITABLE_DIR),
                exist_ok=True)
else:
    OPTIONS["egg_info"] = {"egg_base": SCRATCH}

PYTHONS = build_config.supported_pythons()
# An interpreter older than the range is refused here, before anything is
# built (pip refuses it already, by the metadata's Requires-Python).
if build_config.older_than_range(sys.version_info, PYTHONS):
    sys.exit(build_config.older_interpreter_refusal(sys.version_info, PYTHONS))

# Besides the sources, what a build depends on: a change to any of them
# rebuilds an in-place (editable) build, which is otherwise left as it is.
# (Vemro.py, a companion, is also what the header of its statements' lines
# is made from.)
DEPENDS = sorted(build_config.HEADERS + [name for name, _ in COMPANIONS]
                 + ["setup.py", "build_config.py", "python_versions.txt"])

# The licence as an SPDX expression (License-Expression) where setuptools
# writes one (77 and later); the releases for 3.6 to 3.8 predate it and
# write the older License field.
if int(setuptools.__version__.split(".")[0]) >= 77:
    LICENCE = {"license_expression": "MIT"}
else:
    LICENCE = {"license": "MIT"}


class build_ext_with_companions(build_ext):
    """Builds the module and puts its companion files beside it, so that
    whatever installs or packs the module (install_lib, a wheel, an in-place
    build) takes them along."""

    def companion_targets(self):
        folder = os.path.dirname(self.get_ext_fullpath("Vemro"))
        return [(source, os.path.join(folder, name)) for source, name in COMPANIONS]

    def build_extensions(self):
        # The header of Vemro.py's statement lines, made afresh for this build.
        generated = build_config.write_source_lines(os.path.join(self.build_temp, "generated"))
        for ext in self.extensions:
            ext.include_dirs.append(generated)
        # The interpreter's link line names its own library folder as a
        # run-time search path (pyenv's builds do): a path of the build
        # machine that has no place in an installed library.
        # (Newer setuptools links C++ with a command of its own.)
        for command in ("linker_so", "linker_so_cxx"):
            if hasattr(self.compiler, command):
                setattr(self.compiler, command,
                        [arg for arg in getattr(self.compiler, command)
                         if not arg.startswith(("-Wl,-rpath", "-Wl,-R"))])
        # A newer interpreter than the range gets the public-only build
        # (build_config.compile_args), said once, where the build runs.
        if build_config.newer_than_range(sys.version_info, PYTHONS):
            sys.stderr.write(build_config.newer_interpreter_note(sys.version_info, PYTHONS) + "\n")
        super().build_extensions()

    def get_libraries(self, ext):
        # Up to 3.7 distutils links an extension to libpython when the
        # interpreter has one; the interpreter that loads the module provides
        # those symbols itself.
        return list(ext.libraries)

    def flags_stamp(self):
        """The file beside an in-place build that records how it was built
        (one per library: the folder may hold one for each interpreter)."""
        return self.get_ext_fullpath("Vemro") + ".how-built"

    def build_record(self):
        ext = self.extensions[0]
        return "\n".join([sys.version, " ".join(ext.extra_compile_args),
                          " ".join(ext.extra_link_args), ""])

    def up_to_date(self):
        """An in-place build newer than every file it depends on, built by
        this interpreter with the same flags, is left as it is."""
        library = self.get_ext_fullpath("Vemro")
        try:
            built = os.stat(library).st_mtime
            with open(self.flags_stamp()) as handle:
                record = handle.read()
        except OSError:
            return False
        ext = self.extensions[0]
        newest = max(os.stat(path).st_mtime for path in ext.sources + ext.depends)
        return record == self.build_record() and newest < built

    def run(self):
        if self.inplace and not self.force and self.up_to_date():
            print("Vemro: %s is up to date; nothing to rebuild"
                  % os.path.relpath(self.get_ext_fullpath("Vemro")))
            for source, target in self.companion_targets():
                self.copy_file(source, target)
            return
        if self.inplace:
            # Newer setuptools copies the built library there without
            # making the folder first.
            self.mkpath(os.path.dirname(self.get_ext_fullpath("Vemro")))
        super().run()
        for source, target in self.companion_targets():
            self.mkpath(os.path.dirname(target) or os.curdir)
            self.copy_file(source, target)
        if self.inplace:
            with open(self.flags_stamp(), "w") as handle:
                handle.write(self.build_record())

    def get_outputs(self):
        return super().get_outputs() + [target for _, target in self.companion_targets()]


# What a package index shows on the project's page: written for that page,
# with no links into the source tree.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "docs", "package-index.md"),
          encoding="utf-8") as description:
    LONG_DESCRIPTION = description.read()

setup(
    # The distribution's one name; the module it installs is Vemro.
    name="vemro",
    version="1.0.0",
    description="Polynomial regression of one-column data through scikit-learn, as a compiled module",
    long_description=LONG_DESCRIPTION,
    long_description_content_type="text/markdown",
    author="the Vemro developers",
    maintainer="the Vemro developers",
    license_files=["LICENSE"],
    **LICENCE,
    python_requires=build_config.python_requires(PYTHONS),
    classifiers=[
        "Development Status :: 5 - Production/Stable",
        "Intended Audience :: Science/Research",
        "Topic :: Scientific/Engineering :: Mathematics",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3 :: Only",
    ] + ["Programming Language :: Python :: " + version for version, _ in PYTHONS] + [
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    ],
    package_dir={"": EDITABLE_DIR},
    ext_modules=[
        Extension(
            "Vemro",
            sources=build_config.MODULE_SOURCES + build_config.RUNTIME_SOURCES,
            include_dirs=list(build_config.INCLUDE_DIRS),
            extra_compile_args=build_config.compile_args(),
            extra_link_args=build_config.link_args(),
            depends=DEPENDS,
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_ext_with_companions},
    options=OPTIONS,
    zip_safe=False,
    # What the import binds; the test environments pin their own versions.
    install_requires=["numpy", "scikit-learn", "matplotlib"],
)
