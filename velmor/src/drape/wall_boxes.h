// The wall grid's nearest query through a box tree, beside the shell walk it
// reproduces; wall_grid.cpp builds the boxes with the grid and calls it first.
#pragma once

#include "drape/wall_grid.h"

// Fills cell_slot and boxes, or leaves them null when a centroid is not
// finite (the walk then answers every query).
void wall_boxes_build(wall_grid* g);
// The walk's answer from home cell home, or false when this query needs the
// walk itself (a rounding edge case, or more candidates than fit).
bool wall_closest_boxes(const wall_grid* g, const double* q, const int32_t* home, double* out, int32_t* tri);
// Nearest point X of wall triangle t to q and its distance, as the walk
// measures them.
double wall_exact_closest(const wall_grid* g, const double* q, int32_t t, double* X);
// The nearest of the count listed triangles, in list order (the earlier
// stays on a tie): its index in *tri (-1 when none) and its point in out;
// returns its distance, or +inf.
double wall_nearest_listed(const wall_grid* g, const double* q, const int32_t* listed, int count, double* out,
                           int32_t* tri);
