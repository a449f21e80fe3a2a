"""Quick start: load the three ORVIK backends and report what each offers."""

import importlib


def main():
    for name in ("_trace_cpu", "_trace_vk", "_trace_nv"):
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError:
            print(f"{name}: not built on this machine")
            continue
        print(f"{name} {module.__version__}: HAS_OPTIX={module.HAS_OPTIX} "
              f"HAS_VULKAN={module.HAS_VULKAN} HAS_EMBREE={module.HAS_EMBREE}")
        print(f"    {module.__doc__}")


if __name__ == "__main__":
    main()
