// Collapse sub-passes: short edges between created points merge.
#pragma once

#include <cstdint>

#include "core/stores.h"
#include "core/targets.h"
#include "remesh/row_origins.h"

struct collapse_counts {
    int64_t collapses, topo, geo, len;
};

// A sub-pass's vertex lists over the triangles whose corners all lie in the
// store: triangles and neighbours of v from vf_start[v] and nb_start[v] to
// the next vertex's start. Neighbours ascending and distinct; triangles in
// any order.
struct collapse_adjacency {
    int64_t* vf_start;  // nv + 1
    int32_t* vf_face;
    int64_t* nb_start;  // nv + 1
    int32_t* nb_vert;
};

// Whether merging candidate a < b passes, or the first test that refuses it
// (topological, then length, then geometric), on the positions, targets,
// rows and lists of the sub-pass's start.
enum : uint8_t { collapse_accept, collapse_topo, collapse_length, collapse_geo };
uint8_t collapse_judge(const collapse_adjacency* adj, const verts* vs, const tris* ts, int32_t a, int32_t b);

// Up to collapse_passes sub-passes; counters summed over them.
// Its work arrays stay from sub-pass to sub-pass and pass to pass, grown to
// the largest mesh, until collapse_release frees them.
void collapse_phase(verts* vs, tris* ts, const border* bd, int32_t np, collapse_counts* out);
void collapse_release();
// Where each row after the last phase was at its start.
row_origins collapse_row_origins();

// The neighbours of a vertex, ascending and distinct, from the two corners
// beside each of its triangle listings (nh heads; 16 must be readable from
// heads): written from out, which may be heads itself and is written no
// further than nh entries, and counted. What the
// adjacency lists every vertex with; the tests hold it against a plain set.
int64_t collapse_neighbours(const int32_t* heads, int64_t nh, int32_t* out);
