// The "scene_relations" dictionary of a Turbid domain batch, read into a
// checked table, and the dictionary the relations debug function reports.
#pragma once

#include "turbid/scene_relations.h"

#include <pybind11/pybind11.h>

namespace orvik::turbid {

// Every top-level key is required (KeyError); "overlaps" converts to an
// [n, 2] uint64 array, "vertices" and "triangles" to [n, 3] float32 and
// uint32 arrays (ValueError otherwise); then the table is validated. The
// fingerprint is left 0.
TurbidSceneRelations parse_turbid_scene_relations(const pybind11::dict& relations);

// {"relation_revision", "owners", "parts", "overlaps"}: no contract
// revision, offsets, geometry or fingerprint; an absent alias is None.
pybind11::dict turbid_scene_relations_dict(const TurbidSceneRelations& table);

}  // namespace orvik::turbid
