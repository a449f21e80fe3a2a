"""Compiles each Vulkan program of the build once per machine, before the tests.

lavapipe compiles a program when a pipeline is created and keeps the machine
code in Mesa's on-disk shader cache (MESA_SHADER_CACHE_DIR, set by ./dev),
but only once the compile has finished: test workers that start at the same
moment each compile the same large programs themselves. This runs each
program of _trace_vk and of the C++ tests that a test runs once, on as many
compiling processes as there are cores (ORVIK_BUILD_JOBS), each taking the
largest program left whenever it is free, so every later pipeline is a cache
hit. A stamp per program, driver and machine in the cache folder makes a
warm run cost one device query.

usage: warm_vulkan_programs.py BUILD_DIR [--table]
  --table  print every compiled program's SPIR-V size and compile seconds
           (without it, the five slowest)
"""

import argparse
import fcntl
import hashlib
import os
import pathlib
import queue
import struct
import subprocess
import sys
import tempfile
import threading
import time

OP_ENTRY_POINT = 15
OP_CAPABILITY = 17
OP_DECORATE = 71
DECORATION_BINDING = 33
CAPABILITY_RAY_QUERY = 4472

# Specialization values passed besides the program's default (the default
# passed explicitly compiles into the same cache entry): forward_flux's
# constant 0 set to 1 selects the body of scenes with turbid media, which
# forward_flux_constant never runs; the others are the C++ tests'.
SPECIALIZATIONS = {
    "forward_flux": (1,),
    "twin_specialization": (100,),
    "stub_turbid_physiology_assemble": (1, 2, 3, 4),
}
# Pipelines of the build that no test makes: the benchmarks' counting variant
# and two backward variants the suite does not run. Compiled ahead they would
# only cost the run their minute of processor time; a test that comes to run
# one compiles it itself, once on its worker.
NOT_MADE_BY_TESTS = {
    ("energy_balance_radiation_counting", "main"),
    ("backward_optical_thermal", "backwardOptical"),
    ("backward_optical_homogeneous", "backwardOptical"),
}


def spirv_interface(words):
    """(entry point names, bindings, uses ray queries) of a SPIR-V module."""
    entries, bindings, ray_query = [], 0, False
    i = 5
    while i < len(words):
        count, opcode = words[i] >> 16, words[i] & 0xFFFF
        if count == 0:
            raise ValueError("malformed SPIR-V instruction")
        operands = words[i + 1 : i + count]
        if opcode == OP_ENTRY_POINT:
            raw = struct.pack(f"<{len(operands) - 2}I", *operands[2:])
            entries.append(raw.split(b"\0", 1)[0].decode())
        elif opcode == OP_CAPABILITY and operands[0] == CAPABILITY_RAY_QUERY:
            ray_query = True
        elif opcode == OP_DECORATE and operands[1] == DECORATION_BINDING:
            bindings = max(bindings, operands[2] + 1)
        i += count
    return entries, bindings, ray_query


def programs(build):
    """Every pipeline the build's programs make: (file, entry, bindings,
    ray query, specialization or None)."""
    jobs = []
    for folder in (build / "python" / "_trace_vk_shaders", build / "test_spirv"):
        for path in sorted(folder.glob("*.spv")):
            data = path.read_bytes()
            words = struct.unpack(f"<{len(data) // 4}I", data[: len(data) // 4 * 4])
            if len(words) < 5 or words[0] != 0x07230203:
                continue
            entries, bindings, ray_query = spirv_interface(words)
            for entry in entries:
                if (path.stem, entry) in NOT_MADE_BY_TESTS:
                    continue
                for value in (None, *SPECIALIZATIONS.get(path.stem, ())):
                    jobs.append((path, entry, max(bindings, 1), ray_query, value))
    return jobs


# lavapipe's settings that decide which machine code it compiles and how the
# cache keeps it (./dev sets them).
CACHE_SETTINGS = ("GALLIVM_PERF", "LP_NATIVE_VECTOR_WIDTH", "MESA_DISK_CACHE_MULTI_FILE")


def machine_identity(tool):
    """The driver's identity, the processor's and the compile settings, which
    the cached code depends on; None without a usable device."""
    run = subprocess.run([tool, "--identity"], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    cpu = ""
    try:
        cpu = next(line for line in open("/proc/cpuinfo") if line.startswith("flags"))
    except (OSError, StopIteration):
        pass
    settings = "".join(f"{name}={os.environ.get(name, '')}\n" for name in CACHE_SETTINGS)
    return run.stdout.strip() + cpu + settings


def shader_cache_dir():
    path = os.environ.get("MESA_SHADER_CACHE_DIR")
    if path:
        return pathlib.Path(path)
    return pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")


def stamp_name(identity, job):
    path, entry, bindings, ray_query, value = job
    digest = hashlib.sha256(identity.encode())
    digest.update(path.read_bytes())
    digest.update(f"\0{entry}\0{bindings}\0{ray_query}\0{value}".encode())
    return digest.hexdigest()


def label(job):
    path, entry, _, _, value = job
    return path.stem + ("" if entry == "main" else f":{entry}") + ("" if value is None else f"[{value}]")


class Compiler:
    """One compiling process (the tool's --serve), which keeps its device
    between programs; a new one replaces it if it ends."""

    def __init__(self, tool):
        self.tool = tool
        self.child = None

    def compile(self, job):
        """(succeeded, error, wall seconds, processor seconds) of one program."""
        path, entry, bindings, ray_query, value = job
        fields = [str(path), entry, str(bindings), "1" if ray_query else "0"]
        if value is not None:
            fields.append(str(value))
        start = time.monotonic()
        if self.child is None:
            # Its messages (the validation layer's, say) go to a file: a pipe
            # nobody reads until the end could fill and stop it.
            self.errors = tempfile.TemporaryFile("w+")
            self.child = subprocess.Popen([self.tool, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=self.errors, text=True)
        try:
            self.child.stdin.write("\t".join(fields) + "\n")
            self.child.stdin.flush()
            answer = self.child.stdout.readline()
        except BrokenPipeError:
            answer = ""
        if not answer:
            # The process ended on this program (a crash of the driver).
            status = self.child.wait()
            self.errors.seek(0)
            error = self.errors.read().strip()[-2000:] or f"the compiling process ended (exit status {status})"
            self.close()
            return False, error, time.monotonic() - start, 0.0
        status, seconds, *message = answer.rstrip("\n").split(" ", 2)
        return status == "ok", " ".join(message), time.monotonic() - start, float(seconds)

    def close(self):
        if self.child is not None:
            try:
                self.child.stdin.close()
            except BrokenPipeError:
                pass
            self.child.wait()
            self.child.stdout.close()
            self.errors.close()
            self.child = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--table", action="store_true")
    args = parser.parse_args()
    if os.environ.get("MESA_SHADER_CACHE_DISABLE", "").lower() in ("1", "true", "yes"):
        print("Vulkan programs: the shader cache is off (MESA_SHADER_CACHE_DISABLE); nothing to compile ahead")
        return 0
    tool = str(args.build / "tests" / "orvik_vulkan_warm_program")
    identity = machine_identity(tool)
    if identity is None:
        print("Vulkan programs: no usable Vulkan device; nothing to compile ahead")
        return 0
    stamps = shader_cache_dir() / "orvik-programs"
    stamps.mkdir(parents=True, exist_ok=True)
    # A second run on the same cache (another checkout's tests) waits for
    # this one instead of compiling the same programs beside it.
    lock = open(stamps / ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    # Programs built from one source with the same defines are one compile.
    jobs = {stamps / stamp_name(identity, job): job for job in reversed(programs(args.build))}
    missing = [(job, stamp) for stamp, job in jobs.items() if not stamp.exists()]
    # Largest first: the long compiles start at once and the small ones fill
    # the cores behind them.
    missing.sort(key=lambda item: -item[0][0].stat().st_size)
    cores = int(os.environ.get("ORVIK_BUILD_JOBS") or len(os.sched_getaffinity(0)))
    start = time.monotonic()
    failed = []
    rows = []
    left = queue.SimpleQueue()
    for item in missing:
        left.put(item)

    def compile_queue():
        compiler = Compiler(tool)
        try:
            while True:
                try:
                    job, stamp = left.get_nowait()
                except queue.Empty:
                    return
                succeeded, error, seconds, processor = compiler.compile(job)
                rows.append((label(job), job[0].stat().st_size, seconds, processor))
                if succeeded:
                    stamp.write_text(f"{label(job)} {seconds:.1f} s wall, {processor:.1f} s processor\n")
                else:
                    failed.append(f"{label(job)}: {error}")
        finally:
            compiler.close()

    threads = [threading.Thread(target=compile_queue) for _ in range(min(cores, len(missing)))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wall = time.monotonic() - start
    print(
        f"Vulkan programs: {len(missing)} of {len(jobs)} compiled into the shader cache "
        f"({shader_cache_dir()}) in {cores} processes in {wall:.0f} s"
    )
    if rows:
        print(f"  {'program':<52} {'SPIR-V':>10} {'wall':>9} {'processor':>11}")
    for name, size, seconds, processor in sorted(rows, key=lambda row: -row[3])[: None if args.table else 5]:
        print(f"  {name:<52} {size / 1024:7.0f} KB {seconds:7.1f} s {processor:9.1f} s")
    for failure in failed:
        print("warning: " + failure, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
