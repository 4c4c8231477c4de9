import atexit
import os
import shutil
import sys
import tempfile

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

# setuptools keeps its intermediate files (objects, the staged library, the
# package metadata) in build/ and Vemro.egg-info/ of the source tree unless
# told otherwise: they go to a folder of this run, removed when it ends.
SCRATCH = tempfile.mkdtemp(prefix="vemro-setup-")
atexit.register(shutil.rmtree, SCRATCH, True)


class build_ext_with_companions(build_ext):
    """Builds the module and puts its companion files beside it, so that
    whatever installs or packs the module (install_lib, a wheel, an in-place
    build) takes them along."""

    def companion_targets(self):
        folder = os.path.dirname(self.get_ext_fullpath("Vemro"))
        return [(source, os.path.join(folder, name)) for source, name in COMPANIONS]

    def run(self):
        super().run()
        for source, target in self.companion_targets():
            self.mkpath(os.path.dirname(target) or os.curdir)
            self.copy_file(source, target)

    def get_outputs(self):
        return super().get_outputs() + [target for _, target in self.companion_targets()]


setup(
    name="Vemro",
    version="0.1.0",
    description="Polynomial regression of one-column data through scikit-learn, as a compiled module",
    python_requires=">=3.6,<3.16",
    ext_modules=[
        Extension(
            "Vemro",
            sources=build_config.MODULE_SOURCES + build_config.RUNTIME_SOURCES,
            include_dirs=build_config.INCLUDE_DIRS,
            extra_compile_args=build_config.COMPILE_ARGS,
            extra_link_args=build_config.LINK_ARGS,
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_ext_with_companions},
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
    zip_safe=False,
    # What the import binds; the test environments pin their own versions.
    install_requires=["numpy", "scikit-learn", "matplotlib"],
)
