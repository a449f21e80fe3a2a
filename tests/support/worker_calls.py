"""What the Dask tests run on a worker or its scheduler: functions of a
module the worker processes import (they inherit the test's PYTHONPATH);
and the lookup-table example as the tests and the benchmark load it."""

import importlib.util
import logging
import pathlib

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "brf_lookup_table.py"

EVENT_LOOP_HANDLER = "orvik-event-loop"


def executing(dask_worker):
    """In a worker's event loop: the keys of the tasks it executes."""
    return [str(task.key) for task in dask_worker.state.executing]


def last_seen(dask_scheduler, address):
    """On the scheduler: when the worker's last heartbeat came."""
    return dask_scheduler.workers[address].last_seen


def watch_event_loop():
    """In a worker's event loop: keeps what distributed.core logs there,
    where it reports an event loop that did not run for too long."""
    handler = logging.Handler()
    handler.set_name(EVENT_LOOP_HANDLER)
    handler.messages = []
    handler.emit = lambda record: handler.messages.append(record.getMessage())
    logging.getLogger("distributed.core").addHandler(handler)


def event_loop_messages():
    return [m for h in logging.getLogger("distributed.core").handlers if h.get_name() == EVENT_LOOP_HANDLER
            for m in h.messages]


class Stopped(Exception):
    pass


def long_image(folder):
    """An image of the quick-start canopy that would take minutes on two
    threads, ended by its progress function once the file `stop` appears in
    folder. `started` is written just before the call, `ended` once it has
    returned. Returns "stopped" or "finished"."""
    import _trace_cpu
    from scenes import leaf_canopy

    folder = pathlib.Path(folder)
    scene = leaf_canopy(_trace_cpu, 600, tile=10.0, heights=(1.0, 3.0), leaf_size=0.25, size=64)

    def progress(done, total, elapsed_ms):
        if (folder / "stop").exists():
            raise Stopped

    (folder / "started").touch()
    try:
        _trace_cpu.simulate_cpu(scene, spp=8192, max_depth=8, progress=progress)
        return "finished"
    except Stopped:
        return "stopped"
    finally:
        (folder / "ended").touch()


def load_example():
    """The example as a module that is not in sys.modules: as a script's,
    its tasks then go to the workers whole, not as a name to import."""
    spec = importlib.util.spec_from_file_location("brf_lookup_table", EXAMPLE)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example
