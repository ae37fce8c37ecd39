// The remesher's flip sweep and collapse sub-pass as the algorithm reads:
// one thread, one edge table, lists built afresh by every call, nothing kept.
#pragma once

#include <cstdint>

#include "core/edgetab.h"
#include "core/stores.h"
#include "core/targets.h"
#include "remesh/collapse.h"

// One flip sweep in the order a table filled side by side lists the edges;
// returns flips, sets *refusals to deviation refusals. What flip_pass does.
int64_t flip_pass_plain(verts* vs, tris* ts, const keyset* ks, int32_t np, int64_t* refusals);

// One collapse sub-pass; adds its counts to *cnt and returns its merges.
// What a sub-pass of collapse_phase does.
int64_t collapse_subpass_plain(verts* vs, tris* ts, const border* bd, int32_t np, collapse_counts* cnt);

// Up to collapse_passes sub-passes, as collapse_phase.
void collapse_phase_plain(verts* vs, tris* ts, const border* bd, int32_t np, collapse_counts* out);
