// Nearest wall triangle through a box tree: every filled cell and every block
// of the pyramid carries the box of its centroids and of its triangles, and
// the query goes depth first, nearest box first, passing over the boxes that
// cannot hold a candidate (Roussopoulos, Kelley and Vincent, Nearest Neighbor
// Queries, 1995). Candidates are ranked by squared centroid distance, then by
// their place in the shell walk (shell, cell, list position): the walk keeps
// exactly that order, so the same 32 come out whichever order the cells are
// opened in.
#include "drape/wall_boxes.h"

#include "core/alloc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

static const int kNearest = 32;
static const int kGathered = 1024;

// One cell's boxes from its triangles.
static void cell_boxes(const wall_grid* g, int32_t cell, wall_node* n, wall_node_tris* nt)
{
    for (int a = 0; a < 3; a++) {
        n->lo[a] = nt->lo[a] = INFINITY;
        n->hi[a] = nt->hi[a] = -INFINITY;
    }
    nt->side = INFINITY;
    for (int32_t s = g->cell_start[cell]; s < g->cell_start[cell + 1]; s++) {
        const int32_t* f = g->faces + 3 * (int64_t)g->cell_faces[s];
        const double* P[3] = {g->points + 3 * (int64_t)f[0], g->points + 3 * (int64_t)f[1],
                              g->points + 3 * (int64_t)f[2]};
        const double* c = g->cell_centroids + 3 * (int64_t)s;
        double e[3][3], side2 = 0;
        for (int k = 0; k < 3; k++) {
            for (int a = 0; a < 3; a++) e[k][a] = P[(k + 1) % 3][a] - P[k][a];
            side2 = std::max(side2, e[k][0] * e[k][0] + e[k][1] * e[k][1] + e[k][2] * e[k][2]);
        }
        double cr[3] = {e[0][1] * e[2][2] - e[0][2] * e[2][1], e[0][2] * e[2][0] - e[0][0] * e[2][2],
                        e[0][0] * e[2][1] - e[0][1] * e[2][0]};
        double twice_area = std::sqrt(cr[0] * cr[0] + cr[1] * cr[1] + cr[2] * cr[2]);
        for (int a = 0; a < 3; a++) {
            n->lo[a] = std::min(n->lo[a], c[a]);
            n->hi[a] = std::max(n->hi[a], c[a]);
            for (int k = 0; k < 3; k++) {
                nt->lo[a] = std::min(nt->lo[a], P[k][a]);
                nt->hi[a] = std::max(nt->hi[a], P[k][a]);
            }
        }
        // A sliver's interior nearest point comes from barycentric
        // coordinates that rounding can throw far off it.
        bool sound = twice_area > 0 && side2 <= 100 * twice_area && std::isfinite(side2);
        nt->side = std::min(nt->side, sound ? std::sqrt(side2) : 0.0);
    }
}

void wall_boxes_build(wall_grid* g)
{
    g->nodes = nullptr;
    g->node_tris = nullptr;
    if (g->nf <= 0) return;
    for (int64_t i = 0; i < 3 * (int64_t)g->nf; i++)
        if (!std::isfinite(g->centroids[i])) return;
    const int64_t ncell = (int64_t)g->nx * g->ny * g->nz;
    const int32_t top = g->nlevels;
    int64_t total = 0;
    for (int64_t c = 0; c < ncell; c++) total += g->cell_start[c + 1] > g->cell_start[c];
    if (top > 0) {
        int64_t nblocks = g->level_start[top] + (int64_t)g->level_n[top][0] * g->level_n[top][1] * g->level_n[top][2];
        for (int64_t b = 0; b < nblocks; b++) total += g->block_mask[b] != 0;
    }
    wall_node* nodes = alloc_or_die<wall_node>(total, "grille paroi");
    wall_node_tris* tris = alloc_or_die<wall_node_tris>(total, "grille paroi");
    // Level and index on that level of each node, while the tree is laid out.
    int32_t* level = alloc_or_die<int32_t>(total, "grille paroi");
    int64_t* index = alloc_or_die<int64_t>(total, "grille paroi");
    // Breadth first from the root, so each block's children sit together.
    int64_t used = 1;
    level[0] = top;
    index[0] = 0;
    for (int64_t i = 0; i < used; i++) {
        if (level[i] == 0) {
            const int32_t cell = (int32_t)index[i];
            nodes[i].cell = cell;
            nodes[i].first = g->cell_start[cell];
            nodes[i].count = -(g->cell_start[cell + 1] - g->cell_start[cell]);
            continue;
        }
        const int32_t* bn = g->level_n[level[i]];
        const int64_t b = index[i];
        const int32_t bx = (int32_t)(b % bn[0]), by = (int32_t)(b / bn[0] % bn[1]), bz = (int32_t)(b / bn[0] / bn[1]);
        const unsigned mask = g->block_mask[g->level_start[level[i]] + b];
        const int32_t child_level = level[i] - 1;
        const int32_t cx = child_level == 0 ? g->nx : g->level_n[child_level][0];
        const int32_t cy = child_level == 0 ? g->ny : g->level_n[child_level][1];
        nodes[i].first = (int32_t)used;
        nodes[i].count = 0;
        nodes[i].cell = -1;
        for (int c = 0; c < 8; c++) {
            if (!(mask >> c & 1)) continue;
            int32_t x = 2 * bx + (c & 1), y = 2 * by + (c >> 1 & 1), z = 2 * bz + (c >> 2);
            level[used] = child_level;
            index[used] = ((int64_t)z * cy + y) * cx + x;
            used++;
            nodes[i].count++;
        }
    }
    // Children after their parent: backwards, every child is done first.
    for (int64_t i = used - 1; i >= 0; i--) {
        if (nodes[i].count < 0) {
            cell_boxes(g, nodes[i].cell, &nodes[i], &tris[i]);
            continue;
        }
        wall_node& n = nodes[i];
        wall_node_tris& nt = tris[i];
        for (int a = 0; a < 3; a++) {
            n.lo[a] = nt.lo[a] = INFINITY;
            n.hi[a] = nt.hi[a] = -INFINITY;
        }
        nt.side = INFINITY;
        for (int32_t k = n.first; k < n.first + n.count; k++) {
            for (int a = 0; a < 3; a++) {
                n.lo[a] = std::min(n.lo[a], nodes[k].lo[a]);
                n.hi[a] = std::max(n.hi[a], nodes[k].hi[a]);
                nt.lo[a] = std::min(nt.lo[a], tris[k].lo[a]);
                nt.hi[a] = std::max(nt.hi[a], tris[k].hi[a]);
            }
            nt.side = std::min(nt.side, tris[k].side);
        }
    }
    free(level);
    free(index);
    g->nodes = nodes;
    g->node_tris = tris;
}

// Squared gap from q to the box, summed as a centroid's squared distance is:
// every rounding step is monotone (and a difference rounds the same either
// way round), so no centroid in the box comes out nearer.
static inline double centroid_gap2(const wall_node& b, const double* q)
{
    double gap[3];
    for (int a = 0; a < 3; a++) gap[a] = std::max(std::max(b.lo[a] - q[a], q[a] - b.hi[a]), 0.0);
    return gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2];
}

// True when every triangle in the box measures farther than best from q. The
// box is widened for the rounding of the nearest point, which grows with the
// square of the distance over the side (slivers get no bound at all).
static inline bool triangles_beyond(const wall_node_tris& b, const double* q, double best)
{
    if (!(b.side > 0)) return false;
    double far2 = 0, mag = 0;
    for (int a = 0; a < 3; a++) {
        double f = std::max(std::fabs(q[a] - b.lo[a]), std::fabs(q[a] - b.hi[a]));
        far2 += f * f;
        mag = std::max({mag, std::fabs(b.lo[a]), std::fabs(b.hi[a])});
    }
    const double pad = 1e-8 * far2 / b.side + 1e-10 * mag;
    if (!std::isfinite(pad)) return false;
    double gap2 = 0;
    for (int a = 0; a < 3; a++) {
        double lo = b.lo[a] - pad, hi = b.hi[a] + pad;
        double gap = q[a] < lo ? lo - q[a] : q[a] > hi ? q[a] - hi : 0.0;
        gap2 += gap * gap;
    }
    return gap2 * (1 - 1e-12) > best * best * (1 + 1e-12);
}

// Calls visit(s, d2, rank) for every triangle of cell node n whose squared
// centroid distance d2 passes accept (s its position in cell_faces, rank its
// place in the shell walk from home, worked out only once one passes).
template <class Accept, class Visit>
static inline void visit_cell(const wall_grid* g, const double* q, const int32_t* home, const wall_node& n,
                              Accept&& accept, Visit&& visit)
{
    int64_t base = -1;
    for (int32_t s = n.first; s < n.first - n.count; s++) {
        const double* c = g->cell_centroids + 3 * (int64_t)s;
        double dx = c[0] - q[0], dy = c[1] - q[1], dz = c[2] - q[2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (!accept(d2)) continue;
        if (base < 0) {
            const int64_t cell = n.cell;
            const int32_t x = (int32_t)(cell % g->nx), y = (int32_t)(cell / g->nx % g->ny),
                          z = (int32_t)(cell / g->nx / g->ny);
            const int64_t shell = std::max({std::abs(x - home[0]), std::abs(y - home[1]), std::abs(z - home[2])});
            base = (shell << 21 | cell) << 32;
        }
        visit(s, d2, base | s);
    }
}

bool wall_closest_boxes(const wall_grid* g, const double* q, const int32_t* home, double* out, int32_t* tri)
{
    if (!g->nodes) return false;
    const wall_node* nodes = g->nodes;

    // The 32 least (d2, rank), ascending.
    double cd2[kNearest];
    int64_t crank[kNearest];
    int32_t ct[kNearest];
    int count = 0;
    // Only a pair no farther than the 32nd can enter.
    auto may_rank = [&](double d2) { return count < kNearest || d2 <= cd2[kNearest - 1]; };
    auto rank = [&](int32_t s, double d2, int64_t key) {
        const int32_t t = g->cell_faces[s];
        auto before = [&](int i) { return d2 < cd2[i] || (d2 == cd2[i] && key < crank[i]); };
        if (count == kNearest && !before(kNearest - 1)) return;
        int pos = count < kNearest ? count : kNearest - 1;
        while (pos > 0 && before(pos - 1)) {
            cd2[pos] = cd2[pos - 1];
            crank[pos] = crank[pos - 1];
            ct[pos] = ct[pos - 1];
            pos--;
        }
        cd2[pos] = d2;
        crank[pos] = key;
        ct[pos] = t;
        if (count < kNearest) count++;
    };
    // A box whose gap equals the 32nd distance may still hold an earlier rank.
    auto hopeless = [&](double gap2) { return count == kNearest && gap2 > cd2[kNearest - 1]; };

    // Depth first, the nearest child first: the first cells reached fill the
    // list and the rest are mostly passed over by their boxes. At most 8 wait
    // per level.
    double stack_gap[8 * 9 + 1];
    int32_t stack_node[8 * 9 + 1];
    int depth = 1;
    stack_gap[0] = centroid_gap2(nodes[0], q);
    stack_node[0] = 0;
    while (depth > 0) {
        depth--;
        if (hopeless(stack_gap[depth])) continue;
        const wall_node& n = nodes[stack_node[depth]];
        if (n.count < 0) {
            visit_cell(g, q, home, n, may_rank, rank);
            continue;
        }
        // Children pushed farthest first, so the nearest is taken next.
        const int base = depth;
        for (int32_t c = n.first; c < n.first + n.count; c++) {
            double cg = centroid_gap2(nodes[c], q);
            if (hopeless(cg)) continue;
            int i = depth++;
            while (i > base && stack_gap[i - 1] < cg) {
                stack_gap[i] = stack_gap[i - 1];
                stack_node[i] = stack_node[i - 1];
                i--;
            }
            stack_gap[i] = cg;
            stack_node[i] = c;
        }
    }
    if (count == 0) return false;

    // The walk stops after shell r once 32 are listed and (r h)^2 reaches the
    // 32nd distance; its list after shell r < r_last is topped by a pair at
    // least as far as any pair found in shell r_last, so it cannot have
    // stopped before r_last when ((r_last - 1) h)^2 is short of that pair.
    if (count == kNearest) {
        int64_t r_last = 0;
        double d2_last = 0;
        for (int l = 0; l < count; l++) {
            int64_t shell = crank[l] >> 53;
            if (shell > r_last || (shell == r_last && cd2[l] > d2_last)) {
                r_last = shell;
                d2_last = cd2[l];
            }
        }
        if (r_last > 0) {
            double reach = (int32_t)(r_last - 1) * g->h;
            if (!(reach * reach < d2_last)) return false;
        }
    }

    double best = wall_nearest_listed(g, q, ct, count, out, tri);

    // Past the 32: the walk measures, in its order, every centroid from the
    // 32nd distance up to the shrinking reach best + rmax. Those gathered here
    // are the ones it could measure (within the first reach) whose triangle
    // is not surely farther than the best so far, taken in the walk's order:
    // what is left out would change nothing.
    if (count < kNearest || !std::isfinite(best)) return true;
    double reach = best + g->rmax;
    if (reach * reach <= cd2[kNearest - 1]) return true;
    const double reach2_first = reach * reach, best_first = best;
    double X[3];
    int64_t gathered_rank[kGathered];
    int32_t gathered_t[kGathered];
    double gathered_d2[kGathered];
    int ngathered = 0;
    bool room = true;
    auto may_gather = [&](double d2) { return !(d2 < cd2[kNearest - 1]) && d2 < reach2_first; };
    auto gather = [&](int32_t s, double d2, int64_t key) {
        const int32_t t = g->cell_faces[s];
        if (ngathered == kGathered) {
            room = false;
            return;
        }
        gathered_rank[ngathered] = key;
        gathered_t[ngathered] = t;
        gathered_d2[ngathered] = d2;
        ngathered++;
    };
    int32_t stack[8 * 9 + 1];
    depth = 0;
    auto wanted = [&](int32_t n) {
        return !(centroid_gap2(nodes[n], q) >= reach2_first) && !triangles_beyond(g->node_tris[n], q, best_first);
    };
    if (wanted(0)) stack[depth++] = 0;
    while (depth > 0 && room) {
        const wall_node& n = nodes[stack[--depth]];
        if (n.count < 0) {
            visit_cell(g, q, home, n, may_gather, gather);
            continue;
        }
        for (int32_t c = n.first; c < n.first + n.count; c++)
            if (wanted(c)) stack[depth++] = c;
    }
    if (!room) return false;
    int order[kGathered];
    for (int i = 0; i < ngathered; i++) order[i] = i;
    std::sort(order, order + ngathered, [&](int a, int b) { return gathered_rank[a] < gathered_rank[b]; });
    for (int i = 0; i < ngathered; i++) {
        const int k = order[i];
        if (!(gathered_d2[k] < reach * reach)) continue;
        double d = wall_exact_closest(g, q, gathered_t[k], X);
        if (d < best) {
            best = d;
            reach = best + g->rmax;
            *tri = gathered_t[k];
            out[0] = X[0];
            out[1] = X[1];
            out[2] = X[2];
        }
    }
    return true;
}
