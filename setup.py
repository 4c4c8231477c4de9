import os
import sys

from setuptools import Extension, setup

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_config  # noqa: E402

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
    zip_safe=False,
)
