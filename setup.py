"""Builds the extension module with the project's CMake build (Ninja) and
packages it as quillmar_app with the stable-ABI tag of the oldest Python the
module supports (Py_LIMITED_API in CMakeLists.txt)."""

import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def limited_api_tag():
    """cpXY for the Py_LIMITED_API=0xXXYY.... the module is compiled with."""
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        m = re.search(r"Py_LIMITED_API=0x([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})", f.read())
    if not m:
        raise RuntimeError("CMakeLists.txt defines no Py_LIMITED_API")
    return f"cp{int(m[1], 16)}{int(m[2], 16)}"


class CMakeBuild(build_ext):
    """Configures and builds the _kestrel_lib target into the package tree
    that setuptools is assembling (KESTREL_MODULE_DIR)."""

    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        module_dir = os.path.dirname(target)
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build_dir, exist_ok=True)
        configure = [
            "cmake", "-G", "Ninja", "-S", HERE, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DKESTREL_TESTS=OFF",
            f"-DKESTREL_MODULE_DIR={module_dir}",
            f"-DPython3_EXECUTABLE={sys.executable}",
            # The wheel carries the code without its debug information, and
            # the C++ runtime inside it (hidden, as everything but the init
            # function): it needs only the C library and OpenSSL.
            "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--strip-debug -static-libstdc++ -static-libgcc",
        ]
        build = ["cmake", "--build", build_dir, "--target", "_kestrel_lib"]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        subprocess.check_call(configure)
        subprocess.check_call(build)
        if not os.path.isfile(target):
            raise RuntimeError(f"the CMake build did not produce {target}")


setup(
    ext_modules=[Extension("quillmar_app._kestrel._kestrel_lib", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": limited_api_tag()}},
)
