"""The compilation step of every Vulkan program (cmake/compile_spirv.cmake),
run on small sources in a temporary directory, its cache of compiled
programs, and the pins made from compiled programs (cmake/pin_spirv.cmake)."""

import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "cmake" / "compile_spirv.cmake"
SPIRV_MAGIC = bytes.fromhex("03022307")

HEADER = "uint twice(uint x) { return 2u * x; }\n"
PROGRAM = """#version 460
#extension GL_GOOGLE_include_directive : require
#include "twice.glsl"
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Words { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] = twice(words[gl_GlobalInvocationID.x]) + MARK; }
"""


def tools():
    found = {name: shutil.which(name) for name in ("glslangValidator", "spirv-link", "spirv-val")}
    if not all(found.values()):
        pytest.skip("the SPIR-V tools are not installed here")
    return found


def compile_program(tmp_path, source_text, defines="", entries="", header=HEADER, cache=None, out="out",
                    glslang=None):
    """Compiles tmp_path/program.comp (written from source_text) into
    tmp_path/<out>/program.spv, finding the header it includes in local/,
    then lib/ (where twice.glsl is written); with cache, through the cache
    in that folder, tmp_path being the source root."""
    found = tools()
    source = tmp_path / "program.comp"
    source.write_text(source_text)
    (tmp_path / "lib").mkdir(exist_ok=True)
    (tmp_path / "lib" / "twice.glsl").write_text(header)
    output = tmp_path / out / "program.spv"
    depfile = tmp_path / out / "program.spv.d"
    env = {k: v for k, v in os.environ.items() if k != "ORVIK_SPIRV_CACHE_DIR"}
    if cache is not None:
        env["ORVIK_SPIRV_CACHE_DIR"] = str(cache)
    command = [
        "cmake",
        f"-DGLSLANG={glslang or found['glslangValidator']}",
        f"-DSPIRV_LINK={found['spirv-link']}",
        f"-DSPIRV_VAL={found['spirv-val']}",
        f"-DSOURCE={source}",
        f"-DOUTPUT={output}",
        f"-DDEPFILE={depfile}",
        f"-DWORK_DIR={tmp_path / 'work'}",
        f"-DINCLUDES={tmp_path / 'local'}|{tmp_path / 'lib'}",
        f"-DDEFINES={defines}",
        f"-DENTRIES={entries}",
        f"-DSOURCE_ROOT={tmp_path}",
        "-P",
        str(SCRIPT),
    ]
    output.parent.mkdir(exist_ok=True)
    run = subprocess.run(command, capture_output=True, text=True, env=env)
    return run, output, depfile



@pytest.mark.parametrize(
    "defines, entries, names",
    [
        ("MARK=1u", "", [b"main"]),
        ("", "first:MARK=1u|second:MARK=2u", [b"first", b"second"]),
    ],
)
def test_compiles_entry_points_into_one_module(tmp_path, defines, entries, names):
    run, output, depfile = compile_program(tmp_path, PROGRAM, defines, entries)
    assert run.returncode == 0, run.stdout + run.stderr
    code = output.read_bytes()
    assert code[:4] == SPIRV_MAGIC
    for name in names:
        assert name + b"\0" in code
    # SPIR-V 1.5: what Vulkan 1.2 reads.
    assert code[4:8] == bytes([0, 5, 1, 0])
    # The header is a dependency of the program: touching it rebuilds it.
    dependencies = depfile.read_text()
    assert dependencies.startswith(f"{output}:")
    assert str(tmp_path / "lib" / "twice.glsl") in dependencies


def test_a_compile_error_names_file_and_line_and_leaves_no_program(tmp_path):
    output = tmp_path / "out" / "program.spv"
    output.parent.mkdir()
    output.write_bytes(SPIRV_MAGIC)  # from an earlier, good build
    broken = PROGRAM.replace("+ MARK;", "+ ;")
    run, output, _ = compile_program(tmp_path, broken, "MARK=1u")
    assert run.returncode != 0
    assert f"{tmp_path / 'program.comp'}:6:" in run.stdout + run.stderr
    assert not output.exists()


class CountingGlslang:
    """A glslangValidator that counts the programs it compiles."""

    def __init__(self, folder):
        folder.mkdir()
        self.path, self.log = folder / "glslang", folder / "compiled"
        self.path.write_text(f"""#!/bin/sh
[ "$1" = --version ] || echo x >> {self.log}
exec {tools()['glslangValidator']} "$@"
""")
        self.path.chmod(0o755)

    def compiled(self):
        return len(self.log.read_text().split()) if self.log.exists() else 0


@pytest.fixture(scope="module")
def glslang(tmp_path_factory):
    # One for the file: the cache names a tool by its file's size and time.
    return CountingGlslang(tmp_path_factory.mktemp("glslang") / "counter")


@pytest.fixture(scope="module")
def compiled_once(tmp_path_factory, glslang):
    """A source folder and a cache after one compile of PROGRAM with MARK=1u
    through the cache, which each case copies: compiling costs a second."""
    top = tmp_path_factory.mktemp("compiled-once")
    (top / "src").mkdir()
    run, _, _ = compile_program(top / "src", PROGRAM, "MARK=1u", cache=top / "cache", glslang=glslang.path)
    assert run.returncode == 0, run.stdout + run.stderr
    return top


# The programs compiled without the cache, by what they are compiled from:
# the cases of the same sources and flags compare with one compile.
UNCACHED = {}


def uncached_program(src, arguments):
    local = src / "local" / "twice.glsl"
    key = (arguments.get("defines", ""), arguments.get("entries", ""), arguments.get("header", HEADER),
           local.read_text() if local.exists() else None)
    if key not in UNCACHED:
        run, output, _ = compile_program(src, PROGRAM, **{**arguments, "out": "uncached"})
        assert run.returncode == 0, run.stdout + run.stderr
        UNCACHED[key] = output.read_bytes()
    return UNCACHED[key]


def damage_the_stored_program(src, cache):
    for blob in (cache / "blobs").iterdir():
        blob.write_bytes(blob.read_bytes()[:-4])


def shadow_the_header(src, cache):
    """A header earlier on the include path than the one the program included."""
    (src / "local").mkdir()
    (src / "local" / "twice.glsl").write_text(HEADER.replace("2u", "3u"))


@pytest.mark.parametrize(
    "change, reused",
    [
        ({}, True),
        ({"out": "elsewhere"}, True),
        ({"header": HEADER.replace("2u", "3u")}, False),
        ({"defines": "MARK=2u"}, False),
        ({"entries": "first:MARK=1u|second:MARK=2u", "defines": ""}, False),
        ({"before": damage_the_stored_program}, False),
        ({"before": shadow_the_header}, False),
    ],
    ids=["again", "another build folder", "an included file edited", "other defines", "other entry points",
         "the stored program damaged", "a new header shadows the included one"],
)
def test_the_cache_reuses_a_program_only_for_the_same_sources_and_flags(tmp_path, glslang, compiled_once, change,
                                                                       reused):
    cache, src = tmp_path / "cache", tmp_path / "src"
    shutil.copytree(compiled_once / "src", src)
    shutil.copytree(compiled_once / "cache", cache)
    compiles = glslang.compiled()
    before = change.pop("before", None)
    if before:
        before(src, cache)
    arguments = {"defines": "MARK=1u", **change}
    run, again, depfile = compile_program(src, PROGRAM, cache=cache, glslang=glslang.path, **arguments)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (glslang.compiled() == compiles) == reused
    # What the cache gives is what compiling gives.
    assert again.read_bytes() == uncached_program(src, arguments)
    assert str(src / ("local" if before is shadow_the_header else "lib") / "twice.glsl") in depfile.read_text()


def test_a_copied_checkout_reuses_the_programs_with_its_own_files_as_dependencies(tmp_path, glslang):
    compiles = glslang.compiled()
    for checkout in ("first", "second"):
        (tmp_path / checkout).mkdir()
        run, output, depfile = compile_program(tmp_path / checkout, PROGRAM, "MARK=1u", cache=tmp_path / "cache",
                                               glslang=glslang.path)
        assert run.returncode == 0, run.stdout + run.stderr
    assert glslang.compiled() == compiles + 1
    assert (tmp_path / "first" / "out" / "program.spv").read_bytes() == output.read_bytes()
    dependencies = depfile.read_text()
    assert str(tmp_path / "second" / "lib" / "twice.glsl") in dependencies and "first" not in dependencies


PIN_SCRIPT = ROOT / "cmake" / "pin_spirv.cmake"


def pins(tmp_path, programs):
    """The header of pins made from programs ({name: path}), as {name: digest}."""
    header = tmp_path / "pins" / "turbid_artifact_pins.h"
    artifacts = "|".join(f"{name}={path}" for name, path in programs.items())
    run = subprocess.run(["cmake", f"-DOUTPUT={header}", f"-DARTIFACTS={artifacts}", "-P", str(PIN_SCRIPT)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    text = header.read_text()
    return {name: text.split(f'{{"{name}", "')[1][:64] for name in programs}, header


def test_a_rebuilt_program_carries_its_new_pin(tmp_path):
    """The module's pins are made from the compiled bytes: a program rebuilt
    from a changed source gets the digest of its new bytes, and unchanged
    pins leave the header untouched, so nothing recompiles."""
    run, output, _ = compile_program(tmp_path, PROGRAM, "MARK=1u")
    assert run.returncode == 0, run.stdout + run.stderr
    first, header = pins(tmp_path, {"turbid_state": output})
    assert first["turbid_state"] == hashlib.sha256(output.read_bytes()).hexdigest()
    stamp = header.stat().st_mtime_ns
    assert pins(tmp_path, {"turbid_state": output})[0] == first and header.stat().st_mtime_ns == stamp

    run, output, _ = compile_program(tmp_path, PROGRAM, "MARK=2u")
    assert run.returncode == 0, run.stdout + run.stderr
    second, _ = pins(tmp_path, {"turbid_state": output})
    assert second["turbid_state"] == hashlib.sha256(output.read_bytes()).hexdigest() != first["turbid_state"]
