#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"

// Compiled once per entry point and linked into one module: each entry
// writes its own mark.
TWIN_TABLES(uint, uint)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    results[i] = cases[i] + ENTRY_MARK;
}
