// The Turbid field lookup kernel's interface: 4 storage bindings and a 48-byte
// push block, pinned with the module. Its work is not run yet: it clears
// nothing and writes nothing.
#version 460

layout(local_size_x = 128) in;

layout(std430, binding = 0) buffer Binding0 { uint binding0[]; };
layout(std430, binding = 1) buffer Binding1 { uint binding1[]; };
layout(std430, binding = 2) buffer Binding2 { uint binding2[]; };
layout(std430, binding = 3) buffer Binding3 { uint binding3[]; };
layout(push_constant) uniform Push { uint words[12]; } push;

void main() {}
