// Uniform grid over the wall triangles and the nearest-wall-triangle query.
#pragma once

#include <cstdint>

struct wall_grid {
    int32_t np, nf;
    const double* points;  // borrowed
    const int32_t* faces;  // borrowed
    double* centroids;
    double rmax;
    double min[3];
    double h;
    int32_t nx, ny, nz;
    int32_t* cell_start;
    int32_t* cell_faces;
    double* cell_centroids;  // centroids in cell_faces order, 3 each: cell walks stream them
    // Per cell, the Chebyshev distance in cells to the nearest cell that
    // holds a triangle (0 for such a cell): the query steps over empty space.
    uint8_t* cell_dist;
    // Block pyramid, levels 1..nlevels, level k from level_start[k]: per
    // block of 2^k cells a side, the mask of its 8 children that hold a
    // filled cell; the top level is one block over the whole grid.
    int32_t nlevels;
    int32_t level_n[8][3];  // blocks per axis on each level
    int64_t level_start[8];
    uint8_t* block_mask;
    // Boxes for the best-first query, null when a centroid is not finite:
    // the filled cells' (cell_slot[cell], -1 when empty) then the pyramid's
    // blocks, level k from nfilled + level_start[k].
    int32_t* cell_slot;
    struct wall_box* boxes;
    int32_t nfilled;
};

// What a cell or block holds: the box of its centroids, the box of its
// triangles and the shortest longest side among them (0 when one of them is
// a sliver whose nearest point rounding may throw off its box).
struct wall_box {
    double cen_lo[3], cen_hi[3];
    double tri_lo[3], tri_hi[3];
    double side;
};

void wall_grid_build(wall_grid* g, const double* points, int32_t np, const int32_t* faces, int32_t nf);
void wall_grid_free(wall_grid* g);
// Nearest wall triangle of q (-1 when none); out written only when found.
void wall_closest(const wall_grid* g, const double* q, double* out, int32_t* tri);
// True when the point of wall triangle tri nearest to q lies inside it, on
// neither an edge nor a corner.
bool wall_closest_inside(const wall_grid* g, int32_t tri, const double* q);
