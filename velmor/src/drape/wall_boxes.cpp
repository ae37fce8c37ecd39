// Nearest wall triangle, best first: every filled cell and every block of the
// pyramid carries the box of its centroids and of its triangles, and the
// query opens the nearest boxes first. Candidates are ranked by squared
// centroid distance, then by their place in the shell walk (shell, cell, list
// position): the walk keeps exactly that order, so the same 32 come out
// whichever order the cells are opened in. Branch and bound over a box
// hierarchy, as in Gottschalk, Lin and Manocha's OBBTree queries.
#include "drape/wall_boxes.h"

#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

static const int kNearest = 32;
static const int kHeap = 4096;
static const int kGathered = 1024;

void wall_boxes_build(wall_grid* g)
{
    g->cell_slot = nullptr;
    g->boxes = nullptr;
    g->nfilled = 0;
    if (g->nf <= 0) return;
    for (int64_t i = 0; i < 3 * (int64_t)g->nf; i++)
        if (!std::isfinite(g->centroids[i])) return;
    const int64_t ncell = (int64_t)g->nx * g->ny * g->nz;
    int32_t* slot = (int32_t*)malloc((size_t)ncell * sizeof(int32_t));
    if (!slot) die_memory("grille paroi");
    int32_t nfilled = 0;
    for (int64_t c = 0; c < ncell; c++) slot[c] = g->cell_start[c + 1] > g->cell_start[c] ? nfilled++ : -1;
    const int32_t top = g->nlevels;
    int64_t nblocks = 0;
    if (top > 0) nblocks = g->level_start[top] + (int64_t)g->level_n[top][0] * g->level_n[top][1] * g->level_n[top][2];
    wall_box* boxes = (wall_box*)malloc((size_t)(nfilled + nblocks) * sizeof(wall_box));
    if (!boxes) die_memory("grille paroi");
    for (int64_t i = 0; i < nfilled + nblocks; i++) {
        wall_box& b = boxes[i];
        for (int a = 0; a < 3; a++) {
            b.cen_lo[a] = b.tri_lo[a] = INFINITY;
            b.cen_hi[a] = b.tri_hi[a] = -INFINITY;
        }
        b.side = INFINITY;
    }
    auto merge = [](wall_box& into, const wall_box& b) {
        for (int a = 0; a < 3; a++) {
            into.cen_lo[a] = std::min(into.cen_lo[a], b.cen_lo[a]);
            into.cen_hi[a] = std::max(into.cen_hi[a], b.cen_hi[a]);
            into.tri_lo[a] = std::min(into.tri_lo[a], b.tri_lo[a]);
            into.tri_hi[a] = std::max(into.tri_hi[a], b.tri_hi[a]);
        }
        into.side = std::min(into.side, b.side);
    };
    for (int32_t z = 0; z < g->nz; z++)
        for (int32_t y = 0; y < g->ny; y++)
            for (int32_t x = 0; x < g->nx; x++) {
                const int32_t cell = (z * g->ny + y) * g->nx + x;
                if (slot[cell] < 0) continue;
                wall_box& b = boxes[slot[cell]];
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
                    double n[3] = {e[0][1] * e[2][2] - e[0][2] * e[2][1], e[0][2] * e[2][0] - e[0][0] * e[2][2],
                                   e[0][0] * e[2][1] - e[0][1] * e[2][0]};
                    double twice_area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    for (int a = 0; a < 3; a++) {
                        b.cen_lo[a] = std::min(b.cen_lo[a], c[a]);
                        b.cen_hi[a] = std::max(b.cen_hi[a], c[a]);
                        for (int k = 0; k < 3; k++) {
                            b.tri_lo[a] = std::min(b.tri_lo[a], P[k][a]);
                            b.tri_hi[a] = std::max(b.tri_hi[a], P[k][a]);
                        }
                    }
                    // A sliver's interior nearest point comes from barycentric
                    // coordinates that rounding can throw far off it.
                    bool sound = twice_area > 0 && side2 <= 100 * twice_area && std::isfinite(side2);
                    b.side = std::min(b.side, sound ? std::sqrt(side2) : 0.0);
                }
                for (int32_t k = 1; k <= top; k++) {
                    const int32_t* bn = g->level_n[k];
                    int64_t i = nfilled + g->level_start[k] + ((int64_t)(z >> k) * bn[1] + (y >> k)) * bn[0] + (x >> k);
                    merge(boxes[i], b);
                }
            }
    g->cell_slot = slot;
    g->boxes = boxes;
    g->nfilled = nfilled;
}

// Squared gap from q to the box, summed as a centroid's squared distance is:
// every rounding step is monotone, so no centroid in the box comes out nearer.
static inline double centroid_gap2(const wall_box& b, const double* q)
{
    double gap[3];
    for (int a = 0; a < 3; a++)
        gap[a] = q[a] < b.cen_lo[a] ? b.cen_lo[a] - q[a] : q[a] > b.cen_hi[a] ? b.cen_hi[a] - q[a] : 0.0;
    return gap[0] * gap[0] + gap[1] * gap[1] + gap[2] * gap[2];
}

// True when every triangle in the box measures farther than best from q. The
// box is widened for the rounding of the nearest point, which grows with the
// square of the distance over the side (slivers get no bound at all).
static inline bool triangles_beyond(const wall_box& b, const double* q, double best)
{
    if (!(b.side > 0)) return false;
    double far2 = 0, mag = 0;
    for (int a = 0; a < 3; a++) {
        double f = std::max(std::fabs(q[a] - b.tri_lo[a]), std::fabs(q[a] - b.tri_hi[a]));
        far2 += f * f;
        mag = std::max({mag, std::fabs(b.tri_lo[a]), std::fabs(b.tri_hi[a])});
    }
    const double pad = 1e-8 * far2 / b.side + 1e-10 * mag;
    if (!std::isfinite(pad)) return false;
    double gap2 = 0;
    for (int a = 0; a < 3; a++) {
        double lo = b.tri_lo[a] - pad, hi = b.tri_hi[a] + pad;
        double gap = q[a] < lo ? lo - q[a] : q[a] > hi ? q[a] - hi : 0.0;
        gap2 += gap * gap;
    }
    return gap2 * (1 - 1e-12) > best * best * (1 + 1e-12);
}

namespace {

// A cell (level 0, by cell index) or a block (level k, by its index there).
struct Node {
    int32_t level;
    int64_t index;
};

}  // namespace

static inline const wall_box& node_box(const wall_grid* g, Node n)
{
    return n.level == 0 ? g->boxes[g->cell_slot[n.index]] : g->boxes[g->nfilled + g->level_start[n.level] + n.index];
}

// Calls each(child) for the filled children of block n.
template <class Each>
static inline void children(const wall_grid* g, Node n, Each&& each)
{
    const int32_t* bn = g->level_n[n.level];
    const int32_t bx = (int32_t)(n.index % bn[0]), by = (int32_t)(n.index / bn[0] % bn[1]),
                  bz = (int32_t)(n.index / bn[0] / bn[1]);
    unsigned mask = g->block_mask[g->level_start[n.level] + n.index];
    const int32_t level = n.level - 1;
    const int32_t cx = level == 0 ? g->nx : g->level_n[level][0], cy = level == 0 ? g->ny : g->level_n[level][1];
    for (int c = 0; c < 8; c++) {
        if (!(mask >> c & 1)) continue;
        int32_t x = 2 * bx + (c & 1), y = 2 * by + (c >> 1 & 1), z = 2 * bz + (c >> 2);
        each(Node{level, ((int64_t)z * cy + y) * cx + x});
    }
}

// Calls visit(t, d2, rank) for every triangle of cell: rank is its place in
// the shell walk from home.
template <class Visit>
static inline void visit_cell(const wall_grid* g, const double* q, const int32_t* home, int64_t cell, Visit&& visit)
{
    const int32_t x = (int32_t)(cell % g->nx), y = (int32_t)(cell / g->nx % g->ny), z = (int32_t)(cell / g->nx / g->ny);
    const int64_t shell = std::max({std::abs(x - home[0]), std::abs(y - home[1]), std::abs(z - home[2])});
    const int64_t base = (shell << 21 | cell) << 32;
    for (int32_t s = g->cell_start[cell]; s < g->cell_start[cell + 1]; s++) {
        const double* c = g->cell_centroids + 3 * (int64_t)s;
        double dx = c[0] - q[0], dy = c[1] - q[1], dz = c[2] - q[2];
        visit(g->cell_faces[s], dx * dx + dy * dy + dz * dz, base | s);
    }
}

bool wall_closest_boxes(const wall_grid* g, const double* q, const int32_t* home, double* out, int32_t* tri)
{
    if (!g->boxes) return false;
    const Node root = g->nlevels == 0 ? Node{0, 0} : Node{g->nlevels, 0};

    // The 32 least (d2, rank), ascending.
    double cd2[kNearest];
    int64_t crank[kNearest];
    int32_t ct[kNearest];
    int count = 0;
    auto rank = [&](int32_t t, double d2, int64_t key) {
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

    double heap_gap[kHeap];
    Node heap_node[kHeap];
    int nheap = 0;
    auto push = [&](Node n, double gap2) {
        if (nheap == kHeap) return false;
        int i = nheap++;
        while (i > 0 && heap_gap[(i - 1) / 2] > gap2) {
            heap_gap[i] = heap_gap[(i - 1) / 2];
            heap_node[i] = heap_node[(i - 1) / 2];
            i = (i - 1) / 2;
        }
        heap_gap[i] = gap2;
        heap_node[i] = n;
        return true;
    };
    auto pop = [&] {
        const double last_gap = heap_gap[--nheap];
        const Node last = heap_node[nheap];
        int i = 0;
        for (;;) {
            int c = 2 * i + 1;
            if (c >= nheap) break;
            if (c + 1 < nheap && heap_gap[c + 1] < heap_gap[c]) c++;
            if (!(heap_gap[c] < last_gap)) break;
            heap_gap[i] = heap_gap[c];
            heap_node[i] = heap_node[c];
            i = c;
        }
        heap_gap[i] = last_gap;
        heap_node[i] = last;
    };
    push(root, centroid_gap2(node_box(g, root), q));
    while (nheap > 0) {
        const double gap2 = heap_gap[0];
        const Node n = heap_node[0];
        if (hopeless(gap2)) break;
        pop();
        if (n.level == 0) {
            visit_cell(g, q, home, n.index, rank);
            continue;
        }
        bool room = true;
        children(g, n, [&](Node c) {
            double cg = centroid_gap2(node_box(g, c), q);
            if (!hopeless(cg)) room = room && push(c, cg);
        });
        if (!room) return false;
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

    *tri = -1;
    double best = INFINITY, X[3];
    for (int l = 0; l < count; l++) {
        double d = wall_exact_closest(g, q, ct[l], X);
        if (d < best) {
            best = d;
            *tri = ct[l];
            out[0] = X[0];
            out[1] = X[1];
            out[2] = X[2];
        }
    }

    // Past the 32: the walk measures, in its order, every centroid from the
    // 32nd distance up to the shrinking reach best + rmax. Those gathered here
    // are the ones it could measure (within the first reach) whose triangle
    // is not surely farther than the best so far, taken in the walk's order:
    // what is left out would change nothing.
    if (count < kNearest || !std::isfinite(best)) return true;
    double reach = best + g->rmax;
    if (reach * reach <= cd2[kNearest - 1]) return true;
    const double reach2_first = reach * reach, best_first = best;
    int64_t gathered_rank[kGathered];
    int32_t gathered_t[kGathered];
    double gathered_d2[kGathered];
    int ngathered = 0;
    bool room = true;
    auto gather = [&](int32_t t, double d2, int64_t key) {
        if (d2 < cd2[kNearest - 1] || !(d2 < reach2_first)) return;
        if (ngathered == kGathered) {
            room = false;
            return;
        }
        gathered_rank[ngathered] = key;
        gathered_t[ngathered] = t;
        gathered_d2[ngathered] = d2;
        ngathered++;
    };
    Node stack[8 * 9 + 1];
    int depth = 0;
    auto wanted = [&](Node n) {
        const wall_box& b = node_box(g, n);
        return !(centroid_gap2(b, q) >= reach2_first) && !triangles_beyond(b, q, best_first);
    };
    if (wanted(root)) stack[depth++] = root;
    while (depth > 0 && room) {
        const Node n = stack[--depth];
        if (n.level == 0) {
            visit_cell(g, q, home, n.index, gather);
            continue;
        }
        children(g, n, [&](Node c) {
            if (wanted(c)) stack[depth++] = c;
        });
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
