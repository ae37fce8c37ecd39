// Nearest wall triangle through a uniform grid: shells of cells searched by centroid distance.
// Cubic cells over the wall triangles' centroids (counting sort into
// compressed cell lists) and a chessboard distance transform of the empty
// cells (two raster sweeps, Rosenfeld and Pfaltz); the query ranks shells of
// cells by centroid distance, stepping over empty space, and finds the exact
// closest point by the Voronoi-region tests (Ericson, Real-Time Collision
// Detection, 5.1.5).
#include "drape/wall_grid.h"
#include "drape/wall_boxes.h"

#include "core/alloc.h"
#include "core/fail.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

static const int kNearest = 32;
static const int kSeen = 1024;

static const char kGridWhat[] = "grille paroi";

static inline int32_t axis_count(double extent, double h)
{
    double q = extent / h;
    if (!(q > 0)) return 1;
    if (q >= 127) return 128;
    return (int32_t)q + 1;
}

// Chebyshev distance in cells from every cell to the nearest one holding a
// triangle, by a forward and a backward sweep of the 26-neighbour mask (exact
// for this metric). Values stay below 128: the grid has at most 128 cells a
// side and at least one triangle.
static void cell_distances(const int32_t* start, int32_t nx, int32_t ny, int32_t nz, uint8_t* dist)
{
    const int64_t sy = nx, sz = (int64_t)nx * ny, ncell = sz * nz;
    for (int64_t c = 0; c < ncell; c++) dist[c] = start[c + 1] > start[c] ? 0 : 255;
    for (int sweep = 0; sweep < 2; sweep++) {
        // The forward sweep reads the 13 neighbours met before a cell in
        // raster order, the backward sweep the 13 met after it.
        const int s = sweep == 0 ? -1 : 1;
        for (int64_t i = 0; i < ncell; i++) {
            int64_t c = sweep == 0 ? i : ncell - 1 - i;
            if (dist[c] == 0) continue;
            int32_t x = (int32_t)(c % sy), y = (int32_t)(c / sy % ny), z = (int32_t)(c / sz);
            int m = dist[c];
            for (int dz = 0; dz <= 1; dz++) {
                int32_t zz = z + s * dz;
                if (zz < 0 || zz >= nz) continue;
                for (int dy = dz ? -1 : 0; dy <= 1; dy++) {
                    int32_t yy = y + s * dy;
                    if (yy < 0 || yy >= ny) continue;
                    for (int dx = dz || dy ? -1 : 1; dx <= 1; dx++) {
                        int32_t xx = x + s * dx;
                        if (xx < 0 || xx >= nx) continue;
                        int v = dist[zz * sz + yy * sy + xx] + 1;
                        if (v < m) m = v;
                    }
                }
            }
            dist[c] = (uint8_t)m;
        }
    }
}

// Level k of the pyramid holds, for each block of 2^k cells a side, the mask
// of its 8 children (blocks of level k - 1, or cells) that hold a filled
// cell; the top level is one block.
static void block_pyramid(wall_grid* g)
{
    const int32_t n[3] = {g->nx, g->ny, g->nz};
    int32_t top = 0;
    while ((1 << top) < std::max({n[0], n[1], n[2]})) top++;
    g->nlevels = top;
    int64_t total = 0;
    for (int32_t k = 0; k <= top; k++) {
        for (int a = 0; a < 3; a++) g->level_n[k][a] = (n[a] + (1 << k) - 1) >> k;
        g->level_start[k] = total;
        if (k > 0) total += (int64_t)g->level_n[k][0] * g->level_n[k][1] * g->level_n[k][2];
    }
    uint8_t* masks = alloc_or_die<uint8_t>(total + 1, kGridWhat, true);
    // A filled cell sets its bit in its parent, and a block's first filled
    // child sets the block's bit in its own parent, up to the top.
    for (int32_t z = 0; z < n[2]; z++)
        for (int32_t y = 0; y < n[1]; y++)
            for (int32_t x = 0; x < n[0]; x++) {
                if (g->cell_dist[((int64_t)z * n[1] + y) * n[0] + x] != 0) continue;
                for (int32_t k = 1; k <= top; k++) {
                    int32_t cx = x >> (k - 1), cy = y >> (k - 1), cz = z >> (k - 1);
                    uint8_t& m = masks[g->level_start[k] + ((int64_t)(cz >> 1) * g->level_n[k][1] + (cy >> 1)) * g->level_n[k][0] + (cx >> 1)];
                    bool had = m != 0;
                    m |= (uint8_t)(1 << ((cx & 1) | (cy & 1) << 1 | (cz & 1) << 2));
                    if (had) break;
                }
            }
    g->block_mask = masks;
}

void wall_grid_build(wall_grid* g, const double* points, int32_t np, const int32_t* faces, int32_t nf)
{
    double t_start = omp_get_wtime();
    g->np = np;
    g->nf = nf;
    g->points = points;
    g->faces = faces;
    double* cen = alloc_or_die<double>(3 * (int64_t)nf, kGridWhat);
    g->centroids = cen;

    double mn[3] = {INFINITY, INFINITY, INFINITY}, mx[3] = {-INFINITY, -INFINITY, -INFINITY};
    double r2 = 0;
    for (int32_t t = 0; t < nf; t++) {
        const double* A = points + 3 * (int64_t)faces[3 * t];
        const double* B = points + 3 * (int64_t)faces[3 * t + 1];
        const double* C = points + 3 * (int64_t)faces[3 * t + 2];
        double* c = cen + 3 * (int64_t)t;
        for (int a = 0; a < 3; a++) {
            c[a] = ((A[a] + B[a]) + C[a]) / 3;
            if (c[a] < mn[a]) mn[a] = c[a];
            if (c[a] > mx[a]) mx[a] = c[a];
        }
        const double* corner[3] = {A, B, C};
        for (int k = 0; k < 3; k++) {
            double dx = corner[k][0] - c[0], dy = corner[k][1] - c[1], dz = corner[k][2] - c[2];
            double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 > r2) r2 = d2;
        }
    }
    g->rmax = sqrt(r2);
    double h = 2 * g->rmax;
    if (!(h > 0)) h = 1.0;
    double ext[3];
    for (int a = 0; a < 3; a++) {
        g->min[a] = mn[a];
        ext[a] = mx[a] - mn[a];
    }
    double L = ext[0];
    if (ext[1] > L) L = ext[1];
    if (ext[2] > L) L = ext[2];
    if (L / h > 127) h = L / 127;
    g->h = h;
    g->nx = axis_count(ext[0], h);
    g->ny = axis_count(ext[1], h);
    g->nz = axis_count(ext[2], h);

    int64_t ncell = (int64_t)g->nx * g->ny * g->nz;
    int32_t* start = alloc_or_die<int32_t>(ncell + 1, kGridWhat, true);
    int32_t* cell_faces = alloc_or_die<int32_t>(nf, kGridWhat);
    int32_t* cell_of = alloc_or_die<int32_t>(nf, kGridWhat);
    for (int32_t t = 0; t < nf; t++) {
        const double* c = cen + 3 * (int64_t)t;
        int32_t ix = axis_cell((c[0] - mn[0]) / h, g->nx);
        int32_t iy = axis_cell((c[1] - mn[1]) / h, g->ny);
        int32_t iz = axis_cell((c[2] - mn[2]) / h, g->nz);
        int32_t cell = (iz * g->ny + iy) * g->nx + ix;
        cell_of[t] = cell;
        start[cell + 1]++;
    }
    for (int64_t c = 0; c < ncell; c++) start[c + 1] += start[c];
    int32_t* fill = alloc_or_die<int32_t>(ncell, kGridWhat, true);
    for (int32_t t = 0; t < nf; t++) {
        int32_t c = cell_of[t];
        cell_faces[start[c] + fill[c]++] = t;
    }
    free(fill);
    free(cell_of);
    double* cell_cen = alloc_or_die<double>(3 * (int64_t)nf, kGridWhat);
    for (int32_t s = 0; s < nf; s++)
        for (int a = 0; a < 3; a++) cell_cen[3 * (int64_t)s + a] = cen[3 * (int64_t)cell_faces[s] + a];
    g->cell_start = start;
    g->cell_faces = cell_faces;
    g->cell_centroids = cell_cen;
    g->cell_dist = alloc_or_die<uint8_t>(ncell, kGridWhat);
    cell_distances(start, g->nx, g->ny, g->nz, g->cell_dist);
    block_pyramid(g);
    wall_boxes_build(g);

    fprintf(stderr, "  grille paroi : %d x %d x %d cellules de %.2f mm, %.2f s\n", g->nx, g->ny, g->nz, g->h,
            omp_get_wtime() - t_start);
}

void wall_grid_free(wall_grid* g)
{
    free_and_null(g->centroids, g->cell_start, g->cell_faces, g->cell_centroids, g->cell_dist, g->block_mask, g->nodes,
                  g->node_tris);
}

// Closest point X of triangle abc to q; the region order decides ties.
// Returns the region: 0 inside the triangle, 1 to 3 a corner, 4 to 6 an edge.
static int closest_on_tri(const double* q, const double* a, const double* b, const double* c, double* X)
{
    double ab[3], ac[3], ap[3], bp[3], cp[3];
    for (int k = 0; k < 3; k++) {
        ab[k] = b[k] - a[k];
        ac[k] = c[k] - a[k];
        ap[k] = q[k] - a[k];
    }
    double d1 = ab[0] * ap[0] + ab[1] * ap[1] + ab[2] * ap[2];
    double d2 = ac[0] * ap[0] + ac[1] * ap[1] + ac[2] * ap[2];
    if (d1 <= 0 && d2 <= 0) {
        for (int k = 0; k < 3; k++) X[k] = a[k];
        return 1;
    }
    for (int k = 0; k < 3; k++) bp[k] = q[k] - b[k];
    double d3 = ab[0] * bp[0] + ab[1] * bp[1] + ab[2] * bp[2];
    double d4 = ac[0] * bp[0] + ac[1] * bp[1] + ac[2] * bp[2];
    if (d3 >= 0 && d4 <= d3) {
        for (int k = 0; k < 3; k++) X[k] = b[k];
        return 2;
    }
    double vc = d1 * d4 - d2 * d3;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        double s = d1 / (d1 - d3);
        for (int k = 0; k < 3; k++) X[k] = a[k] + s * ab[k];
        return 4;
    }
    for (int k = 0; k < 3; k++) cp[k] = q[k] - c[k];
    double d5 = ab[0] * cp[0] + ab[1] * cp[1] + ab[2] * cp[2];
    double d6 = ac[0] * cp[0] + ac[1] * cp[1] + ac[2] * cp[2];
    if (d6 >= 0 && d5 <= d6) {
        for (int k = 0; k < 3; k++) X[k] = c[k];
        return 3;
    }
    double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        double s = d2 / (d2 - d6);
        for (int k = 0; k < 3; k++) X[k] = a[k] + s * ac[k];
        return 5;
    }
    double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        double s = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        for (int k = 0; k < 3; k++) X[k] = b[k] + s * (c[k] - b[k]);
        return 6;
    }
    double s = 1 / ((va + vb) + vc);
    for (int k = 0; k < 3; k++) X[k] = a[k] + ab[k] * (vb * s) + ac[k] * (vc * s);
    return 0;
}

// Lower bound of the squared distance from q to any centroid filed in cell
// index i along one axis: the border cells reach out to infinity (they also
// hold what rounding or clamping put there), the others get a margin for
// the rounding of the cell coordinate.
static inline double axis_gap(const wall_grid* g, int a, int32_t i, int32_t n, double q)
{
    const double h = g->h, slack = 1e-7 * h;
    double lo = i == 0 ? -INFINITY : g->min[a] + i * h - slack;
    double hi = i == n - 1 ? INFINITY : g->min[a] + (i + 1) * h + slack;
    if (q < lo) return lo - q;
    if (q > hi) return q - hi;
    return 0.0;
}

// Calls visit(t, d2) for every triangle of the cells at Chebyshev radius r
// from the home cell, z outermost, then y, then x, each ascending. A cell
// none of whose centroids can come under limit() is passed over: the visits
// that remain, and their order, are those that can change anything.
template <class Limit, class Visit>
static inline void visit_shell(const wall_grid* g, const double* q, const int32_t* home, int32_t r,
                               Limit&& limit, Visit&& visit)
{
    const int32_t n[3] = {g->nx, g->ny, g->nz};
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; a++) {
        lo[a] = home[a] - r < 0 ? 0 : home[a] - r;
        hi[a] = home[a] + r > n[a] - 1 ? n[a] - 1 : home[a] + r;
    }
    for (int32_t z = lo[2]; z <= hi[2]; z++) {
        bool zr = z == home[2] - r || z == home[2] + r;
        double gz = axis_gap(g, 2, z, n[2], q[2]);
        if (gz * gz * (1 - 1e-9) >= limit()) continue;
        for (int32_t y = lo[1]; y <= hi[1]; y++) {
            bool onface = zr || y == home[1] - r || y == home[1] + r;
            double gy = axis_gap(g, 1, y, n[1], q[1]);
            double gzy = gz * gz + gy * gy;
            // The limit only falls while a row is walked: reading it once
            // per row passes over fewer cells, never one that matters.
            const double lim = limit();
            if (gzy * (1 - 1e-9) >= lim) continue;
            // Off the z and y faces of the shell only its two x ends qualify.
            int32_t step = onface || r == 0 ? 1 : 2 * r;
            int32_t x0 = onface ? lo[0] : home[0] - r;
            for (int32_t x = x0; x <= hi[0]; x += step) {
                if (x < 0) continue;
                double gx = axis_gap(g, 0, x, n[0], q[0]);
                if ((gzy + gx * gx) * (1 - 1e-9) >= lim) continue;
                int32_t cell = (z * g->ny + y) * g->nx + x;
                for (int32_t s = g->cell_start[cell]; s < g->cell_start[cell + 1]; s++) {
                    const double* c = g->cell_centroids + 3 * (int64_t)s;
                    double dx = c[0] - q[0], dy = c[1] - q[1], dz = c[2] - q[2];
                    visit(g->cell_faces[s], dx * dx + dy * dy + dz * dz);
                }
            }
        }
    }
}

// Squared-gap bound, in the cell test's own sum order, of every centroid
// filed in the cells lo..hi (per axis): no cell of the range has a smaller
// gap on any axis, so a range this test rejects holds no cell it passes.
static inline double range_gap2(const wall_grid* g, const int32_t* n, const double* q, const int32_t* lo,
                                const int32_t* hi)
{
    const double h = g->h, slack = 1e-7 * h;
    double gap[3];
    for (int a = 0; a < 3; a++) {
        double bot = lo[a] == 0 ? -INFINITY : g->min[a] + lo[a] * h - slack;
        double top = hi[a] == n[a] - 1 ? INFINITY : g->min[a] + (hi[a] + 1) * h + slack;
        gap[a] = q[a] < bot ? bot - q[a] : q[a] > top ? q[a] - top : 0.0;
    }
    return (gap[2] * gap[2] + gap[1] * gap[1]) + gap[0] * gap[0];
}

static const int kShellCells = 2048;
static const int32_t kPlainShells = 3;
// Queries whose home cell lies farther than this from a filled cell go to
// the box tree.
static const int32_t kBoxesFrom = 2;

// The filled cells of shells r0..r1 (Chebyshev radius from the home cell)
// whose box can pass limit lim, found through the block pyramid: only filled
// blocks that meet the shells and pass the limit are opened. Each comes as
// (shell << 21) | cell, sorted, which is the walk's order. False when more
// than kShellCells are found.
static bool gather_shells(const wall_grid* g, const double* q, const int32_t* home, int32_t r0, int32_t r1,
                          double lim, int32_t* keys, int* nkeys)
{
    const int32_t n[3] = {g->nx, g->ny, g->nz};
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; a++) {
        lo[a] = home[a] - r1 < 0 ? 0 : home[a] - r1;
        hi[a] = home[a] + r1 > n[a] - 1 ? n[a] - 1 : home[a] + r1;
    }
    struct Block {
        int32_t level, b[3], lo[3];
    };
    // A block is pushed only when it holds a filled cell, meets the shells
    // and its box passes the limit; lo is its first cell within the shells.
    auto opens = [&](int32_t level, const int32_t* b, int32_t* blo) {
        int32_t bhi[3];
        bool inner = true;
        for (int a = 0; a < 3; a++) {
            blo[a] = std::max(b[a] << level, lo[a]);
            bhi[a] = std::min(((b[a] + 1) << level) - 1, hi[a]);
            if (blo[a] > bhi[a]) return false;
            inner = inner && blo[a] > home[a] - r0 && bhi[a] < home[a] + r0;
        }
        return !inner && !(range_gap2(g, n, q, blo, bhi) * (1 - 1e-9) >= lim);
    };
    // Depth first, children pushed last first: at most 8 wait per level.
    Block stack[8 * 9];
    int depth = 0, count = 0;
    {
        Block root{g->nlevels, {0, 0, 0}, {0, 0, 0}};
        if (opens(root.level, root.b, root.lo)) stack[depth++] = root;
    }
    while (depth > 0) {
        const Block k = stack[--depth];
        if (k.level > 0) {
            const int32_t* bn = g->level_n[k.level];
            unsigned mask = g->block_mask[g->level_start[k.level] + ((int64_t)k.b[2] * bn[1] + k.b[1]) * bn[0] + k.b[0]];
            for (int c = 7; c >= 0; c--) {
                if (!(mask >> c & 1)) continue;
                Block child{k.level - 1, {2 * k.b[0] + (c & 1), 2 * k.b[1] + (c >> 1 & 1), 2 * k.b[2] + (c >> 2)}, {}};
                if (opens(child.level, child.b, child.lo)) stack[depth++] = child;
            }
            continue;
        }
        if (count == kShellCells) return false;
        int32_t shell = 0;
        for (int a = 0; a < 3; a++) shell = std::max(shell, std::abs(k.lo[a] - home[a]));
        keys[count++] = shell << 21 | ((k.lo[2] * g->ny + k.lo[1]) * g->nx + k.lo[0]);
    }
    std::sort(keys, keys + count);
    *nkeys = count;
    return true;
}

// The walk of shells r0..r1 (visit_shell on each in turn, then done(s) after
// shell s, stopping at the first true), through gather_shells: the filled
// cells found are visited in the walk's order, each judged against the limit
// read when its row of its shell began, as the walk does. The limit only
// falls, so a cell the gathering's limit rejects could never pass. Returns
// the shell after which done held, or r1 + 1.
template <class Limit, class Visit, class Done>
static int32_t walk_shells(const wall_grid* g, const double* q, const int32_t* home, int32_t r0, int32_t r1,
                           Limit&& limit, Visit&& visit, Done&& done)
{
    // The first shells hold few cells: walking them costs less than the
    // pyramid, and a query near the wall ends among them.
    for (; r0 <= r1 && r0 <= kPlainShells; r0++) {
        visit_shell(g, q, home, r0, limit, visit);
        if (done(r0)) return r0;
    }
    if (r0 > r1) return r1 + 1;
    int32_t keys[kShellCells];
    int nkeys = 0;
    if (!gather_shells(g, q, home, r0, r1, limit(), keys, &nkeys)) {
        if (r0 < r1) {
            // Too many at once: one shell at a time.
            for (int32_t s = r0; s <= r1; s++)
                if (walk_shells(g, q, home, s, s, limit, visit, done) == s) return s;
            return r1 + 1;
        }
        visit_shell(g, q, home, r0, limit, visit);
        return done(r0) ? r0 : r0 + 1;
    }
    const int32_t n[3] = {g->nx, g->ny, g->nz};
    int32_t s = r0, row = -1;
    double lim = 0, gzy = 0;
    for (int i = 0; i < nkeys; i++) {
        const int32_t shell = keys[i] >> 21, cell = keys[i] & ((1 << 21) - 1);
        for (; s < shell; s++)
            if (done(s)) return s;
        const int32_t x = cell % g->nx, y = cell / g->nx % g->ny, z = cell / g->nx / g->ny;
        if ((keys[i] >> 21 << 21 | cell / g->nx) != row) {
            row = keys[i] >> 21 << 21 | cell / g->nx;
            lim = limit();
            double gz = axis_gap(g, 2, z, n[2], q[2]), gy = axis_gap(g, 1, y, n[1], q[1]);
            gzy = gz * gz + gy * gy;
        }
        double gx = axis_gap(g, 0, x, n[0], q[0]);
        if ((gzy + gx * gx) * (1 - 1e-9) >= lim) continue;
        for (int32_t t = g->cell_start[cell]; t < g->cell_start[cell + 1]; t++) {
            const double* c = g->cell_centroids + 3 * (int64_t)t;
            double dx = c[0] - q[0], dy = c[1] - q[1], dz = c[2] - q[2];
            visit(g->cell_faces[t], dx * dx + dy * dy + dz * dz);
        }
    }
    for (; s <= r1; s++)
        if (done(s)) return s;
    return r1 + 1;
}

double wall_exact_closest(const wall_grid* g, const double* q, int32_t t, double* X)
{
    const int32_t* f = g->faces + 3 * (int64_t)t;
    closest_on_tri(q, g->points + 3 * (int64_t)f[0], g->points + 3 * (int64_t)f[1],
                   g->points + 3 * (int64_t)f[2], X);
    double dx = q[0] - X[0], dy = q[1] - X[1], dz = q[2] - X[2];
    return sqrt(dx * dx + dy * dy + dz * dz);
}

double wall_nearest_listed(const wall_grid* g, const double* q, const int32_t* listed, int count, double* out,
                           int32_t* tri)
{
    *tri = -1;
    double best = INFINITY, X[3];
    for (int l = 0; l < count; l++) {
        double d = wall_exact_closest(g, q, listed[l], X);
        if (d < best) {  // strictly: of equal distances the earlier listed stays
            best = d;
            *tri = listed[l];
            out[0] = X[0];
            out[1] = X[1];
            out[2] = X[2];
        }
    }
    return best;
}

bool wall_closest_inside(const wall_grid* g, int32_t tri, const double* q)
{
    const int32_t* f = g->faces + 3 * (int64_t)tri;
    double X[3];
    return closest_on_tri(q, g->points + 3 * (int64_t)f[0], g->points + 3 * (int64_t)f[1],
                          g->points + 3 * (int64_t)f[2], X) == 0;
}

void wall_closest(const wall_grid* g, const double* q, double* out, int32_t* tri)
{
    *tri = -1;
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) return;
    const double h = g->h;
    int32_t home[3] = {axis_cell(floor((q[0] - g->min[0]) / h), g->nx),
                       axis_cell(floor((q[1] - g->min[1]) / h), g->ny),
                       axis_cell(floor((q[2] - g->min[2]) / h), g->nz)};
    int32_t R = 0;
    const int32_t n[3] = {g->nx, g->ny, g->nz};
    for (int a = 0; a < 3; a++) {
        if (home[a] > R) R = home[a];
        if (n[a] - 1 - home[a] > R) R = n[a] - 1 - home[a];
    }
    // Every cell nearer the home cell than its distance to a filled cell is
    // empty: the shells below it would visit nothing. Within a few cells of
    // the wall the walk's first shells cost no more than the box tree.
    const int32_t r_first = g->cell_dist[(home[2] * g->ny + home[1]) * g->nx + home[0]];
    if (r_first > kBoxesFrom && wall_closest_boxes(g, q, home, out, tri)) return;

    double cd2[kNearest];
    int32_t ct[kNearest];
    int count = 0;
    // Every visited pair, in visit order, for the search past the 32 below;
    // once it overflows that search walks the cells again instead.
    double seen_d2[kSeen];
    int32_t seen_t[kSeen];
    int nseen = 0;
    auto rank = [&](int32_t t, double d2) {
        if (nseen < kSeen) {
            seen_d2[nseen] = d2;
            seen_t[nseen] = t;
        }
        nseen++;
        if (count == kNearest && !(d2 < cd2[kNearest - 1])) return;
        int pos = count < kNearest ? count : kNearest - 1;
        while (pos > 0 && cd2[pos - 1] > d2) {
            cd2[pos] = cd2[pos - 1];
            ct[pos] = ct[pos - 1];
            pos--;
        }
        cd2[pos] = d2;
        ct[pos] = t;
        if (count < kNearest) count++;
    };
    // Once 32 are listed only a strictly nearer centroid can enter. While
    // pairs are recorded, the search past the 32 also needs every centroid
    // nearer than its final reach, which is at most the nearest centroid's
    // distance (the centroid lies on its triangle) plus rmax.
    auto rank_limit = [&] {
        if (count < kNearest) return (double)INFINITY;
        double lim = cd2[kNearest - 1];
        if (nseen <= kSeen) {
            double reach_bound = sqrt(cd2[0]) * (1 + 1e-9) + g->rmax;
            lim = std::max(lim, reach_bound * reach_bound * (1 + 1e-9));
        }
        return lim;
    };
    int32_t r = r_first;
    auto listed = [&](int32_t s) {
        double reach = s * h;
        return count == kNearest && reach * reach >= cd2[kNearest - 1];
    };
    // Shell by shell until 32 are listed (the limit is infinite until then),
    // the rest at once within the limit.
    bool stopped = false;
    for (; r <= R && count < kNearest; r++)
        if (walk_shells(g, q, home, r, r, rank_limit, rank, listed) == r) {
            stopped = true;
            break;
        }
    if (!stopped && r <= R) r = walk_shells(g, q, home, r, R, rank_limit, rank, listed);

    if (count == 0) return;

    double best = wall_nearest_listed(g, q, ct, count, out, tri);

    // A large triangle whose centroid ranked past the 32 listed can still be
    // nearer: every unlisted triangle lies no nearer than its centroid
    // distance minus rmax, and every centroid of a cell no nearer than the
    // cell's box (visit_shell passes over the cells beyond reach).
    if (count < kNearest || !std::isfinite(best)) return;
    double reach = best + g->rmax;
    if (reach * reach <= cd2[kNearest - 1]) return;
    double X[3];

    auto consider = [&](int32_t t, double d2) {
        // Nearer centroids than the 32nd were all listed and measured.
        if (d2 < cd2[kNearest - 1] || !(d2 < reach * reach)) return;
        double d = wall_exact_closest(g, q, t, X);
        if (d < best) {
            best = d;
            reach = best + g->rmax;
            *tri = t;
            out[0] = X[0];
            out[1] = X[1];
            out[2] = X[2];
        }
    };
    // The record holds every pair that matters only if no pair was lost and
    // best kept under the nearest centroid's distance (a collapsed triangle
    // can measure NaN and leave best above it).
    int32_t first_unseen = r_first;
    if (nseen <= kSeen && best <= sqrt(cd2[0]) * (1 + 1e-9)) {
        for (int l = 0; l < nseen; l++) consider(seen_t[l], seen_d2[l]);
        first_unseen = r + 1;
    }
    // Every centroid of shell s lies at least (s - 1) h from q.
    auto beyond = [&](int32_t s) { return s > 1 && (s - 1) * h - 1e-9 * h >= reach; };
    if (first_unseen <= R && !beyond(first_unseen))
        walk_shells(g, q, home, first_unseen, R, [&] { return reach * reach; }, consider,
                    [&](int32_t s) { return beyond(s + 1); });
}
