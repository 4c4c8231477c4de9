import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config  # noqa: E402

# The type stub of the module, for editors and type checkers.
STUB_SOURCE = os.path.join("module", "Vemro.pyi")


class build_ext_with_stub(build_ext):
    """Builds the module and puts its type stub Vemro.pyi beside it, so that
    whatever installs or packs the module (install_lib, a wheel, an in-place
    build) takes the stub along."""

    def stub_target(self):
        return os.path.join(os.path.dirname(self.get_ext_fullpath("Vemro")), "Vemro.pyi")

    def run(self):
        super().run()
        self.copy_file(STUB_SOURCE, self.stub_target())

    def get_outputs(self):
        return super().get_outputs() + [self.stub_target()]


setup(
    name="Vemro",
    version="0.1.0",
    description="Polynomial regression of one-column data through scikit-learn, as a compiled module",
    python_requires=">=3.6,<3.14",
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
