from vulkan_validation import _missing_device_reason, validation_log, vulkan_device, vulkan_validation  # noqa: F401
