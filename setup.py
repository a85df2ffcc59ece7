"""Builds the pictor_kiln package's native parts with the project's CMake.

The extension _core and the worker (with its rendering library and GLSL
folder) are built in one CMake tree and copied into the package, so that an
installed package carries everything it runs. Needs cmake and ninja on PATH,
a C++20 compiler and pybind11.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# The worker and its rendering library, as the build names them.
WORKER_FILES = (["pictor-kiln.exe", "qvAPI.dll"] if sys.platform == "win32"
                else ["pictor-kiln", "libqvAPI.so"])
WORKER_FOLDERS = ["GLSL"]


def project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(pictor_kiln VERSION ([0-9.]+)", cmake).group(1)


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKILN_TESTS=OFF", "-DKILN_BENCH=OFF", "-DKILN_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        try:
            import pybind11  # from the build requirements, or Debian's python3-pybind11

            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks for pybind11-dev's configuration itself
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(tree), "-j3", "--target", "_core", "pictor-kiln"],
                       check=True)

        module = Path(self.get_ext_fullpath(ext.name))
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(tree / "python" / ("_core" + sysconfig.get_config_var("EXT_SUFFIX")), module)
        # The worker finds its library and GLSL folder beside itself.
        worker_dir = module.parent / "_worker"
        worker_dir.mkdir(exist_ok=True)
        for name in WORKER_FILES:
            shutil.copy2(tree / "bin" / name, worker_dir / name)
        for name in WORKER_FOLDERS:
            shutil.copytree(tree / "bin" / name, worker_dir / name, dirs_exist_ok=True)
            # A wheel holds files, not folders: an empty one would not arrive.
            (worker_dir / name / "README").write_text(
                "The worker's resource folder: it must stay beside the worker.\n", encoding="utf-8")


setup(
    version=project_version(),
    ext_modules=[Extension("pictor_kiln._core", sources=[])],
    cmdclass={"build_ext": BuildWithCMake},
    # Out of the C++ build trees (build/ is the gcc preset's).
    options={"build": {"build_base": "build-python"}},
)
