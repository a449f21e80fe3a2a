// The owner of a resident Turbid sample. A program that includes this file
// declares the domain's owner offsets first: `owner_offsets`, owner count + 1
// u64 values as (low, high) words, rising from 0 to the sample count, below
// 2^31, so that the low words are the offsets.
#ifndef ORVIK_LIB_TURBID_OWNER_OFFSETS_GLSL
#define ORVIK_LIB_TURBID_OWNER_OFFSETS_GLSL

uint owner_offset(uint k) { return owner_offsets[k].x; }

// The owner whose sample range holds s (the last of n_owners owners with
// offset <= s).
uint owner_of(uint s, uint n_owners) {
    uint lo = 0u;
    uint hi = n_owners;
    while (hi - lo > 1u) {
        uint mid = (lo + hi) / 2u;
        if (owner_offset(mid) <= s) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

#endif
