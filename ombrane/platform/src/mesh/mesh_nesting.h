// How deep each closed piece of a mesh lies inside the others: the count
// that tells an outer surface (even) from the wall of a cavity (odd).
#pragma once

#include <cstdint>
#include <vector>

#include "model/mesh_data.h"

namespace ombrane::platform {

// Closed piece p is the triangles members[piece_start[p] .. piece_start[p + 1]),
// every edge of them used by exactly two of them. Returns per piece the
// number of other pieces it is nested in: its vertices none outside the
// other and at least one strictly inside, and no edge of either piercing a
// triangle of the other. Orientation plays no part. Near-linear for pieces
// apart; pieces nested in many others cost each nesting they count.
std::vector<uint32_t> NestingDepths(const MeshData& mesh, const std::vector<uint32_t>& members,
                                    const std::vector<uint32_t>& piece_start);

}  // namespace ombrane::platform
