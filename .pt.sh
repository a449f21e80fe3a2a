cd /work/wt/refusals
export PYTHONPATH="build/python:build/test_modules:tests/support:examples"
python3.13 -m pytest -q -x -n 0 -p no:randomly tests/test_mistaken_values.py 2>&1 | tail -40
