"""The CMake option ORVIK_OPTIX_SDK_DIR: unset, the device build compiles
on the project's own OptiX declarations (the build these tests run on);
set to an SDK layout, its headers replace them and the device programs get
a target. Shown by configuring the project into a temporary folder with a
fake SDK whose headers stop any compilation that reaches them."""

import json
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest
from backend_modules import import_backend

ROOT = pathlib.Path(__file__).resolve().parents[3]
OWN_DECLARATIONS = "backends/optix/runtime/optix_context.cpp"
MARK = "fake OptiX SDK header reached"


# The compilers run without the sanitizer runtimes a sanitized test run
# preloads into Python: nvcc's tools fail under them.
TOOL_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def build_folder():
    """The build folder of the device build these tests import."""
    return pathlib.Path(import_backend("_trace_nv").__file__).resolve().parents[1]


def cache_value(folder, name):
    for line in (folder / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def compiles(command, source):
    """Whether the command compiles source, alone or in a unity batch."""
    if command["file"].endswith(source):
        return True
    unity = pathlib.Path(command["directory"], command["file"])
    return "/Unity/unity_" in unity.as_posix() and f'#include "{ROOT / source}"' in unity.read_text()


def compile_command(folder, source):
    commands = json.loads((folder / "compile_commands.json").read_text())
    found = [c for c in commands if "emulation" not in c.get("output", "") and compiles(c, source)]
    assert found, f"{source} is not compiled in {folder}"
    return found[0]


def configure(tmp_path, sdk):
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("cmake and ninja are not on the path")
    built = build_folder()
    folder = tmp_path / "build"
    options = [f"-D{name}={cache_value(built, name)}"
               for name in ("CMAKE_BUILD_TYPE", "CMAKE_CUDA_COMPILER", "CMAKE_CUDA_HOST_COMPILER", "ORVIK_WITH_CUDA")]
    # The compilers as the build found them (seconds of nvcc runs otherwise);
    # a CMake of another version finds them anew.
    for found in [*built.glob("CMakeFiles/*/CMake*Compiler.cmake"), *built.glob("CMakeFiles/*/CMakeSystem.cmake")]:
        (folder / found.parent.relative_to(built)).mkdir(parents=True, exist_ok=True)
        shutil.copy(found, folder / found.relative_to(built))
    options.append("-DCMAKE_PLATFORM_INFO_INITIALIZED:INTERNAL=1")
    run = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), "-G", "Ninja", *options,
                          "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", f"-DORVIK_OPTIX_SDK_DIR={sdk}"],
                         capture_output=True, text=True, timeout=600, env=TOOL_ENV)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return folder


def test_unset_the_device_build_uses_the_projects_declarations():
    folder = build_folder()
    assert cache_value(folder, "ORVIK_OPTIX_SDK_DIR") == ""
    command = compile_command(folder, OWN_DECLARATIONS)["command"]
    assert "-DORVIK_OPTIX_SDK" not in shlex.split(command)
    assert not list((folder / "python" / "_trace_nv_programs").glob("*.optixir"))


def test_an_sdk_folder_replaces_the_declarations_with_its_headers(tmp_path):
    sdk = tmp_path / "optix-sdk"
    (sdk / "include").mkdir(parents=True)
    # The compiler goes on after an #error, through a whole unity batch; a
    # missing include ends the compilation there.
    for header in ("optix.h", "optix_types.h", "optix_function_table.h", "optix_device.h"):
        (sdk / "include" / header).write_text(f'#error "{MARK}"\n#include "{MARK}, compilation stopped.h"\n')
    folder = configure(tmp_path, sdk)
    entry = compile_command(folder, OWN_DECLARATIONS)
    words = shlex.split(entry["command"])
    assert "-DORVIK_OPTIX_SDK" in words
    assert any(w in (f"-I{sdk}/include", f"-isystem{sdk}/include") or w == f"{sdk}/include" for w in words)
    # The declarations' own header now includes the SDK's.
    compiled = subprocess.run(["ninja", "-C", str(folder), entry["output"]], capture_output=True, text=True,
                              timeout=600, env=TOOL_ENV)
    assert compiled.returncode != 0 and MARK in compiled.stdout + compiled.stderr
    # The device programs are compiled from the SDK's headers too.
    assert "orvik_nv_device_programs" in (folder / "build.ninja").read_text()
