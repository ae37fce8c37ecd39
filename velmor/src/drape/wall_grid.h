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
    // Box tree for the nearest query, null when a centroid is not
    // finite: the filled cells and filled blocks, root first, each block's
    // children side by side.
    struct wall_node* nodes;
    struct wall_node_tris* node_tris;  // per node, for the search past the 32
};

// A block or a filled cell: the box of its centroids. A block has count > 0
// children from node first on; cell `cell` has -count triangles from
// position first of cell_faces on.
struct wall_node {
    double lo[3], hi[3];
    int32_t first, count, cell;
};
// The box of its triangles and the shortest longest side among them (0 when
// one is a sliver, whose nearest point rounding may throw off its box).
struct wall_node_tris {
    double lo[3], hi[3];
    double side;
};

// Cell coordinate of a scaled offset, clamped to [0, n - 1] in double so
// that NaN, infinite and far values never reach an integer conversion.
inline int32_t axis_cell(double v, int32_t n)
{
    if (!(v > 0)) return 0;
    if (v >= (double)(n - 1)) return n - 1;
    return (int32_t)v;
}

void wall_grid_build(wall_grid* g, const double* points, int32_t np, const int32_t* faces, int32_t nf);
void wall_grid_free(wall_grid* g);
// Nearest wall triangle of q (-1 when none); out written only when found.
void wall_closest(const wall_grid* g, const double* q, double* out, int32_t* tri);
// True when the point of wall triangle tri nearest to q lies inside it, on
// neither an edge nor a corner.
bool wall_closest_inside(const wall_grid* g, int32_t tri, const double* q);
