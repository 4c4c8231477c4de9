import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config  # noqa: E402

# The type stub of the module, for editors and type checkers.
STUB_SOURCE = os.path.join("module", "Vemro.pyi")


class build_ext_with_stub(build_ext):
    """Builds the module and puts its type stub beside it, so that whatever
    installs or packs the module (install_lib, a wheel, an in-place build)
    takes the stub along: as Vemro.pyi next to the module, where editors look,
    and as the stub-only package Vemro-stubs, since mypy looks for the stubs of
    an installed single-file module there only."""

    def stub_targets(self):
        folder = os.path.dirname(self.get_ext_fullpath("Vemro"))
        return [os.path.join(folder, "Vemro.pyi"),
                os.path.join(folder, "Vemro-stubs", "__init__.pyi")]

    def run(self):
        super().run()
        for target in self.stub_targets():
            self.mkpath(os.path.dirname(target) or os.curdir)
            self.copy_file(STUB_SOURCE, target)

    def get_outputs(self):
        return super().get_outputs() + self.stub_targets()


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
    cmdclass={"build_ext": build_ext_with_stub},
    zip_safe=False,
)
