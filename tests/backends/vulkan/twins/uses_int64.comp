#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
// A program the device may not run: 64-bit integers need the shaderInt64
// feature, which the backend never enables.
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Words { uint64_t words[]; };

void main() { words[0] = words[0] * 3ul; }
