from vulkan_validation import (  # noqa: F401
    _missing_device_reason,
    context,
    pytest_runtest_call,
    validation_log,
    vulkan_device,
    vulkan_validation,
)
