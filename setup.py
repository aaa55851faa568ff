# The extension is built by the project's own CMake build; setuptools only drives it and places
# the one abi3 module, so the same binary loads in every Python 3.10 and later.
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def get_ext_filename(self, ext_name):
        return ext_name + ".abi3.so"

    def build_extension(self, ext):
        # MIRELO_CMAKE_BUILD_DIR names an existing, configured build folder to build the module
        # in (the test suite reuses the one it has just built); otherwise a folder of our own.
        build_dir = os.environ.get("MIRELO_CMAKE_BUILD_DIR")
        if not build_dir:
            build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            subprocess.check_call([
                "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DMIRELO_TESTS=OFF", "-DMIRELO_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
            ])
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "mirelo_py",
                               "-j", str(os.cpu_count() or 1)])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(build_dir, "python", "mirelo.abi3.so"), target)


setup(
    # Only the extension: the C++ sources under src/ are not Python packages.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("mirelo", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp310"}},
)
