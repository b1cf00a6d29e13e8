"""The build step of `pip install .`: CMake builds the module target of the
project, with the interpreter that runs pip, and setuptools packs the module
and its stubs. The version is the CMake project's."""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(DataLink VERSION (\S+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        options = ["-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
                   "-DDATALINK_BUILD_PYTHON=ON", "-DDATALINK_BUILD_TESTS=OFF", "-DDATALINK_BUILD_TOOLS=OFF",
                   "-DDATALINK_BUILD_EXAMPLES=OFF"]
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), *options], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", str(build), "--target", "datalink_python", "-j", jobs], check=True)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        module = build / "python" / "module"
        self.copy_file(str(module / target.name), str(target))
        self.copy_file(str(module / "datalink.pyi"), str(target.parent / "datalink.pyi"))


setup(version=project_version(), ext_modules=[Extension("datalink", sources=[])], cmdclass={"build_ext": CMakeBuild})
