// The Turbid observation source kernel's interface: 13 storage bindings and a 32-byte
// push block, pinned with the module. Its work is not run yet: it clears
// nothing and writes nothing.
#version 460

layout(local_size_x = 128) in;

layout(std430, binding = 0) buffer Binding0 { uint binding0[]; };
layout(std430, binding = 1) buffer Binding1 { uint binding1[]; };
layout(std430, binding = 2) buffer Binding2 { uint binding2[]; };
layout(std430, binding = 3) buffer Binding3 { uint binding3[]; };
layout(std430, binding = 4) buffer Binding4 { uint binding4[]; };
layout(std430, binding = 5) buffer Binding5 { uint binding5[]; };
layout(std430, binding = 6) buffer Binding6 { uint binding6[]; };
layout(std430, binding = 7) buffer Binding7 { uint binding7[]; };
layout(std430, binding = 8) buffer Binding8 { uint binding8[]; };
layout(std430, binding = 9) buffer Binding9 { uint binding9[]; };
layout(std430, binding = 10) buffer Binding10 { uint binding10[]; };
layout(std430, binding = 11) buffer Binding11 { uint binding11[]; };
layout(std430, binding = 12) buffer Binding12 { uint binding12[]; };
layout(push_constant) uniform Push { uint words[8]; } push;

void main() {}
