"""The benchmarks' interleaved rounds: kernel and raw take turns, and a ratio
is the median [min-max] of each round's ratio, never a ratio of medians."""

import argparse
import importlib.util
import json
import pathlib
import sys

import pytest

BENCHMARKS = pathlib.Path(__file__).resolve().parents[1] / "benchmarks"


def load(name):
    spec = importlib.util.spec_from_file_location(name, BENCHMARKS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def benchmarks(monkeypatch):
    """baseline and vulkan (which imports baseline by name), without the
    benchmarks folder on the path of the other tests."""
    baseline = load("baseline")
    monkeypatch.setitem(sys.modules, "baseline", baseline)
    return baseline, load("vulkan")


def fake_timer(name, figures, calls):
    figures = iter(figures)

    def timer():
        calls.append(name)
        return next(figures)
    return timer


# (kernel rates, raw rates, [median, min, max] of the rounds' kernel/raw ratios, as printed)
CASES = [
    # The medians' ratio would be 1.
    ([1.0, 2.0, 3.0], [2.0, 2.0, 6.0], [0.5, 0.5, 1.0], "0.5 [0.5-1]"),
    ([4.0] * 5, [1.0, 2.0, 4.0, 8.0, 16.0], [1.0, 0.25, 4.0], "1 [0.25-4]"),
    # An even count of rounds: the mean of the middle two.
    ([1.0] * 4, [1.0, 2.0, 4.0, 8.0], [0.375, 0.125, 1.0], "0.375 [0.125-1]"),
    ([3.0], [2.0], [1.5, 1.5, 1.5], "1.5"),
]


@pytest.mark.parametrize("kernel, raw, ratio, printed", CASES)
def test_a_ratio_is_the_median_and_spread_of_interleaved_rounds(benchmarks, capsys, kernel, raw, ratio, printed):
    baseline, vulkan = benchmarks
    calls = []
    rates = baseline.interleave({"kernel": fake_timer("kernel", kernel, calls),
                                 "raw": fake_timer("raw", raw, calls)}, len(kernel))
    assert calls == ["kernel", "raw"] * len(kernel)
    assert rates == {"kernel": kernel, "raw": raw}
    vulkan.report_ratio("mode", 1, rates["kernel"], "rays", raw=rates["raw"])
    line, row = capsys.readouterr().out.splitlines()
    row = json.loads(row.removeprefix(vulkan.PREFIX))
    assert row["raw_ratio"] == pytest.approx(ratio)
    assert row["rounds"] == len(kernel) and row["cpu_ratio"] is None
    assert f"/ raw {printed} (" in line
    assert ("median [min-max] of" in line) == (len(kernel) > 1)


def test_rounds_of_a_ratio_and_its_baseline_must_agree(benchmarks):
    _, vulkan = benchmarks
    with pytest.raises(ValueError, match="3 rounds of the rate but 2 of raw"):
        vulkan.report_ratio("mode", 1, [1.0, 2.0, 3.0], "rays", raw=[1.0, 2.0])


@pytest.mark.parametrize("environment, rounds", [(None, 5), ("7", 7), ("0", SystemExit), ("five", SystemExit)])
def test_the_rounds_default_to_five_or_the_environment(benchmarks, monkeypatch, environment, rounds):
    baseline, _ = benchmarks
    if environment is None:
        monkeypatch.delenv("ORVIK_BENCH_ROUNDS", raising=False)
    else:
        monkeypatch.setenv("ORVIK_BENCH_ROUNDS", environment)
    parser = argparse.ArgumentParser()
    if rounds is SystemExit:
        with pytest.raises(SystemExit, match=f"ORVIK_BENCH_ROUNDS must be a positive integer: '{environment}'"):
            baseline.add_rounds_argument(parser)
        return
    baseline.add_rounds_argument(parser)
    assert parser.parse_args([]).rounds == rounds
    assert parser.parse_args(["--rounds", "3"]).rounds == 3
