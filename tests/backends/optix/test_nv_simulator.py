"""Simulator of the host-emulation build of _trace_nv: construction, the program
directory, init with the shipped programs and with broken copies, and what a
Simulator leaves behind; each run in a child process (see
support/nv_emulation.py)."""

CHILD = """
        import os, shutil, tempfile, _trace_nv, _orvik_nv_seam as seam
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        def calls():
            return sum(seam.counters().values())
"""


def test_construction_and_the_program_directory(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        ctx = _trace_nv.OptiXContext()
        missing = os.path.join(tempfile.mkdtemp(), "missing")
        seam.reset()
        sim = _trace_nv.Simulator(ctx, missing)
        trailing = _trace_nv.Simulator(ctx, missing + "/")
        made = calls()
        errors = [error(sim.init), error(trailing.init),
                  error(lambda: _trace_nv.Simulator(context=ctx, program_dir=missing)),
                  error(lambda: _trace_nv.Simulator(ctx, program_dir=missing)),
                  error(lambda: _trace_nv.Simulator(None, missing))]
        try:
            sim.anything = 1
            attribute = None
        except AttributeError:
            attribute = "refused"
        # The simulator keeps its context alive.
        shipped = _trace_nv.Simulator(ctx, programs)
        del ctx
        kept = error(shipped.init)
        del sim, trailing, shipped
        result = {"missing": missing, "made": made, "errors": errors, "attribute": attribute, "kept": kept,
                  "objects": seam.live_optix_objects()}
    """)
    missing = result["missing"]
    assert result["made"] == 0
    assert result["errors"][:2] == [
        ["RuntimeError", f"Cannot open PTX file: {missing}/optical_hit.ptx"],
        ["RuntimeError", f"Cannot open PTX file: {missing}//optical_hit.ptx"],
    ]
    assert [e[0] for e in result["errors"][2:]] == ["TypeError"] * 3
    assert result["attribute"] == "refused"
    assert result["kept"] is None
    assert result["objects"] == {"modules": 0, "groups": 0, "pipelines": 0}


def test_init_with_the_shipped_programs_and_broken_copies(nv_emulation):
    result, stderr = nv_emulation.run(CHILD + """
        ctx = _trace_nv.OptiXContext()
        seam.reset()
        sim = _trace_nv.Simulator(ctx, programs)
        sim.init()
        first = seam.counters()["optixModuleCreate"]
        sim.init()
        second = seam.counters()["optixModuleCreate"]

        # Both artifacts present: only the OptiX-IR is read.
        both = tempfile.mkdtemp()
        for name in ("optical_hit", "optical_miss"):
            shutil.copy(os.path.join(programs, name + ".optixir"), both)
            with open(os.path.join(both, name + ".ptx"), "w") as f:
                f.write("garbage")
        both_error = error(_trace_nv.Simulator(ctx, both).init)

        # A garbage OptiX-IR and no PTX: the log on standard error, then the
        # same Simulator initialises once the file is restored.
        broken = tempfile.mkdtemp()
        for name in ("optical_hit", "optical_miss"):
            shutil.copy(os.path.join(programs, name + ".optixir"), broken)
        hit = os.path.join(broken, "optical_hit.optixir")
        with open(hit, "wb") as f:
            f.write(b"\\x00garbage")
        restored = _trace_nv.Simulator(ctx, broken)
        broken_error = error(restored.init)
        sys.stderr.flush()
        shutil.copy(os.path.join(programs, "optical_hit.optixir"), hit)
        restored_error = error(restored.init)

        # An armed compile failure leaves nothing behind; the next init works.
        armed = _trace_nv.Simulator(ctx, programs)
        before = seam.live_optix_objects()
        seam.fail_next("optixModuleCreate")
        armed_error = error(armed.init)
        armed_objects = seam.live_optix_objects() == before
        armed_retry = error(armed.init)
        del sim, restored, armed
        result = {"first": first, "second": second, "both": both_error, "broken": broken_error,
                  "restored": restored_error, "armed": armed_error, "armed_retry": armed_retry,
                  "armed_objects": armed_objects, "objects": seam.live_optix_objects(),
                  "files": sorted(os.listdir(programs))}
    """)
    assert (result["first"], result["second"]) == (2, 2)
    assert result["both"] is None
    assert result["broken"] == ["RuntimeError", "Module create failed: optical_hit"]
    assert "[Module optical_hit] not an emulated program module\n" in stderr
    assert result["restored"] is None
    assert result["armed"] == ["RuntimeError", "Module create failed: optical_hit"]
    assert result["armed_objects"] is True
    assert result["armed_retry"] is None
    # Every module and group a Simulator made is destroyed with it.
    assert result["objects"] == {"modules": 0, "groups": 0, "pipelines": 0}
    assert {"optical_hit.optixir", "optical_miss.optixir"} <= set(result["files"])


def test_program_files_name_their_sets_by_identity(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        texts = {}
        for name in ("optical_hit", "optical_miss"):
            with open(os.path.join(programs, name + ".optixir")) as f:
                texts[name] = f.read().splitlines()
        result = texts
    """)
    identities = set()
    for name, lines in result.items():
        assert lines[:2] == ["ORVIK emulated OptiX module", f"program_set {name}"]
        key, identity = lines[2].split()
        assert key == "sha256" and len(identity) == 64 and int(identity, 16) >= 0
        identities.add(identity)
    assert len(identities) == 2
