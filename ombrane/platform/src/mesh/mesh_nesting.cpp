// Nesting of the closed pieces of a mesh. Candidates are the pieces whose
// bounding box holds another's, found in a box tree over the pieces in
// Morton order. A candidate is confirmed on a grid of the outer piece's
// triangles seen along one axis: when none of them comes near the inner
// piece, one vertex decides; otherwise every vertex of the inner piece is
// classified (parity of the crossings of a ray along that axis, ties broken
// by a symbolic shift of the point) and no triangle of it may cross one of
// the outer piece.
#include "mesh/mesh_nesting.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

namespace ombrane::platform {

namespace {

// The smallest box around some vertices.
struct Box {
    Vec3 lo, hi;
};

Box EmptyBox()
{
    const double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

void Grow(Box& box, const Vec3& p)
{
    box.lo = {std::min(box.lo.x, p.x), std::min(box.lo.y, p.y), std::min(box.lo.z, p.z)};
    box.hi = {std::max(box.hi.x, p.x), std::max(box.hi.y, p.y), std::max(box.hi.z, p.z)};
}

void Grow(Box& box, const Box& other)
{
    Grow(box, other.lo);
    Grow(box, other.hi);
}

bool Holds(const Box& outer, const Box& inner)
{
    return outer.lo.x <= inner.lo.x && outer.lo.y <= inner.lo.y && outer.lo.z <= inner.lo.z &&
           inner.hi.x <= outer.hi.x && inner.hi.y <= outer.hi.y && inner.hi.z <= outer.hi.z;
}

Box TriangleBox(const MeshData& mesh, uint32_t t)
{
    Box box = EmptyBox();
    for (uint32_t v : mesh.triangles[t]) Grow(box, mesh.vertices[v]);
    return box;
}

// A box in single precision, rounded outward: a filter that never drops
// what the box in double precision holds, at half the memory.
struct LooseBox {
    float lo[3], hi[3];
};

LooseBox Loosen(const Box& box)
{
    const double lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    LooseBox out;
    for (int k = 0; k < 3; k++) {
        out.lo[k] = (float)lo[k];
        if (out.lo[k] > lo[k]) out.lo[k] = std::nextafter(out.lo[k], -HUGE_VALF);
        out.hi[k] = (float)hi[k];
        if (out.hi[k] < hi[k]) out.hi[k] = std::nextafter(out.hi[k], HUGE_VALF);
    }
    return out;
}

bool Overlaps(const Box& a, const LooseBox& b)
{
    return a.lo.x <= b.hi[0] && b.lo[0] <= a.hi.x && a.lo.y <= b.hi[1] && b.lo[1] <= a.hi.y &&
           a.lo.z <= b.hi[2] && b.lo[2] <= a.hi.z;
}

Vec3 Minus(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

Vec3 Cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Coordinates turned so that the given axis comes first. The turn is
// cyclic, a rotation: orientations keep their signs.
Vec3 Turn(const Vec3& p, int axis)
{
    if (axis == 1) return {p.y, p.z, p.x};
    if (axis == 2) return {p.z, p.x, p.y};
    return p;
}

Box Turn(const Box& box, int axis) { return {Turn(box.lo, axis), Turn(box.hi, axis)}; }

LooseBox Turn(const LooseBox& box, int axis)
{
    LooseBox out;
    for (int k = 0; k < 3; k++) {
        out.lo[k] = box.lo[(k + axis) % 3];
        out.hi[k] = box.hi[(k + axis) % 3];
    }
    return out;
}

// Six times the signed volume of (a, b, c, d): positive when d lies below
// the counter-clockwise triangle (a, b, c).
double Orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d)
{
    return Dot(Minus(a, d), Cross(Minus(b, d), Minus(c, d)));
}

// ---- Box tree over the pieces ----

struct TreeNode {
    Box box;
    uint32_t begin, end;  // its pieces: those of the sorted keys[begin .. end)
    uint32_t second;      // index of the second child (the first follows the node); 0 on a leaf
};

constexpr uint32_t kLeafPieces = 4;

// Pieces sorted by the Morton code of their box centres (code << 32 |
// piece); a node splits its range where the highest bit that differs across
// it turns to 1, so each node is a block of space, or in two halves when
// the codes are all equal. Boxes are filled in on the way back up.
uint32_t BuildTree(const std::vector<Box>& boxes, const std::vector<uint64_t>& keys, std::vector<TreeNode>& nodes,
                   uint32_t begin, uint32_t end)
{
    const uint32_t at = (uint32_t)nodes.size();
    nodes.push_back({EmptyBox(), begin, end, 0});
    if (end - begin <= kLeafPieces) {
        Box box = EmptyBox();
        for (uint32_t i = begin; i < end; i++) Grow(box, boxes[(uint32_t)keys[i]]);
        nodes[at].box = box;
        return at;
    }
    const uint32_t first = (uint32_t)(keys[begin] >> 32), last = (uint32_t)(keys[end - 1] >> 32);
    uint32_t mid = begin + (end - begin) / 2;
    if (first != last) {
        const uint32_t bit = 1u << (std::bit_width(first ^ last) - 1);
        mid = (uint32_t)(std::partition_point(keys.begin() + begin, keys.begin() + end,
                                              [&](uint64_t k) { return ((uint32_t)(k >> 32) & bit) == 0; }) -
                         keys.begin());
    }
    BuildTree(boxes, keys, nodes, begin, mid);
    const uint32_t second = BuildTree(boxes, keys, nodes, mid, end);
    nodes[at].second = second;
    Box box = nodes[at + 1].box;
    Grow(box, nodes[second].box);
    nodes[at].box = box;
    return at;
}

// Spreads the low 10 bits of v three apart.
uint32_t Spread3(uint32_t v)
{
    v &= 0x3FF;
    v = (v | (v << 16)) & 0x030000FF;
    v = (v | (v << 8)) & 0x0300F00F;
    v = (v | (v << 4)) & 0x030C30C3;
    v = (v | (v << 2)) & 0x09249249;
    return v;
}

// ---- Grid of a piece's triangles seen along one axis ----

// A triangle sits in every cell its closed y-z box meets; cells are found
// by one monotone formula, so the cell of a point lists every triangle whose
// box holds the point. Cells list positions in the piece's triangle list.
// The grid lies across the axis that makes the fewest cell entries (a tube
// seen along its length piles its whole wall into a few cells); box and
// boxes are in coordinates turned so that this axis comes first.
struct PieceGrid {
    int axis = 0;
    Box box;
    uint32_t ny = 1, nz = 1;
    double scale_y = 0, scale_z = 0;
    const uint32_t* tris = nullptr;
    uint32_t n = 0;
    std::vector<LooseBox> boxes;  // per position
    // Empty for a small piece: one cell holding every position.
    std::vector<uint32_t> cell_start, cell_items;

    uint32_t CellY(double y) const { return Cell(y - box.lo.y, scale_y, ny); }
    uint32_t CellZ(double z) const { return Cell(z - box.lo.z, scale_z, nz); }

    static uint32_t Cell(double offset, double scale, uint32_t n)
    {
        const double f = offset * scale;
        if (!(f > 0)) return 0;
        if (f >= n) return n - 1;
        return (uint32_t)f;
    }
    // Calls visit(position) for the cells over [lo, hi] in y and z, a
    // position once per cell, until visit returns true; whether one did.
    template <class Fn>
    bool Visit(double ylo, double yhi, double zlo, double zhi, Fn&& visit) const
    {
        if (cell_start.empty()) {
            for (uint32_t k = 0; k < n; k++)
                if (visit(k)) return true;
            return false;
        }
        const uint32_t y0 = CellY(ylo), y1 = CellY(yhi), z0 = CellZ(zlo), z1 = CellZ(zhi);
        for (uint32_t iz = z0; iz <= z1; iz++)
            for (uint32_t iy = y0; iy <= y1; iy++) {
                const size_t c = (size_t)iz * ny + iy;
                for (uint32_t e = cell_start[c]; e < cell_start[c + 1]; e++)
                    if (visit(cell_items[e])) return true;
            }
        return false;
    }
};

constexpr uint32_t kGridMinTriangles = 32;
constexpr uint32_t kGridMaxSide = 1024;
// Cell entries allowed per triangle before the grid is made coarser.
constexpr size_t kGridEntriesPerTriangle = 8;

// Cells per side over extents ey and ez for n triangles, about n in all.
void ShapeCells(PieceGrid& grid, double ey, double ez, uint32_t n)
{
    // Extents past the largest double make the ratio NaN: one cell.
    auto side = [](double extent, double cell) {
        const double cells = std::ceil(extent / cell);
        return cells >= kGridMaxSide ? kGridMaxSide : (cells >= 1 ? (uint32_t)cells : 1u);
    };
    grid.ny = grid.nz = 1;
    const double cell = std::sqrt(ey * ez / n);
    if (cell > 0) {
        grid.ny = side(ey, cell);
        grid.nz = side(ez, cell);
    } else if (ey > 0) {
        grid.ny = std::min(n, kGridMaxSide);
    } else if (ez > 0) {
        grid.nz = std::min(n, kGridMaxSide);
    }
    grid.scale_y = ey > 0 ? grid.ny / ey : 0;
    grid.scale_z = ez > 0 ? grid.nz / ez : 0;
}

// Cell entries of the turned boxes; with count, the entries per cell go to
// count[cell + 1].
size_t CountEntries(const PieceGrid& grid, const std::vector<LooseBox>& boxes, int axis, uint32_t* count)
{
    const int b = (axis + 1) % 3, c = (axis + 2) % 3;
    size_t entries = 0;
    for (const LooseBox& tb : boxes) {
        const uint32_t y0 = grid.CellY(tb.lo[b]), y1 = grid.CellY(tb.hi[b]);
        const uint32_t z0 = grid.CellZ(tb.lo[c]), z1 = grid.CellZ(tb.hi[c]);
        entries += (size_t)(y1 - y0 + 1) * (z1 - z0 + 1);
        if (count)
            for (uint32_t iz = z0; iz <= z1; iz++)
                for (uint32_t iy = y0; iy <= y1; iy++) count[(size_t)iz * grid.ny + iy + 1]++;
    }
    return entries;
}

std::unique_ptr<PieceGrid> BuildGrid(const MeshData& mesh, const uint32_t* tris, uint32_t n, const Box& box)
{
    auto grid = std::make_unique<PieceGrid>();
    grid->box = box;
    grid->tris = tris;
    grid->n = n;
    grid->boxes.resize(n);
    for (uint32_t k = 0; k < n; k++) grid->boxes[k] = Loosen(TriangleBox(mesh, tris[k]));
    if (n < kGridMinTriangles) return grid;
    size_t fewest = SIZE_MAX;
    for (int axis = 0; axis < 3; axis++) {
        PieceGrid trial;
        trial.box = Turn(box, axis);
        ShapeCells(trial, trial.box.hi.y - trial.box.lo.y, trial.box.hi.z - trial.box.lo.z, n);
        const size_t entries = CountEntries(trial, grid->boxes, axis, nullptr);
        if (entries < fewest) {
            fewest = entries;
            grid->axis = axis;
        }
    }
    for (LooseBox& tb : grid->boxes) tb = Turn(tb, grid->axis);
    grid->box = Turn(box, grid->axis);
    const double ey = grid->box.hi.y - grid->box.lo.y, ez = grid->box.hi.z - grid->box.lo.z;
    ShapeCells(*grid, ey, ez, n);
    for (;;) {
        grid->cell_start.assign((size_t)grid->ny * grid->nz + 1, 0);
        const size_t entries = CountEntries(*grid, grid->boxes, 0, grid->cell_start.data());
        // Long slivers across many cells: coarser cells bound the memory.
        if (entries <= kGridEntriesPerTriangle * n || (grid->ny == 1 && grid->nz == 1)) break;
        grid->ny = std::max(1u, grid->ny / 2);
        grid->nz = std::max(1u, grid->nz / 2);
        grid->scale_y = ey > 0 ? grid->ny / ey : 0;
        grid->scale_z = ez > 0 ? grid->nz / ez : 0;
    }
    for (size_t c = 1; c < grid->cell_start.size(); c++) grid->cell_start[c] += grid->cell_start[c - 1];
    grid->cell_items.resize(grid->cell_start.back());
    std::vector<uint32_t> fill(grid->cell_start.begin(), grid->cell_start.end() - 1);
    for (uint32_t k = 0; k < n; k++) {
        const LooseBox& tb = grid->boxes[k];
        const uint32_t y0 = grid->CellY(tb.lo[1]), y1 = grid->CellY(tb.hi[1]);
        const uint32_t z0 = grid->CellZ(tb.lo[2]), z1 = grid->CellZ(tb.hi[2]);
        for (uint32_t iz = z0; iz <= z1; iz++)
            for (uint32_t iy = y0; iy <= y1; iy++) grid->cell_items[fill[(size_t)iz * grid->ny + iy]++] = k;
    }
    return grid;
}

// ---- Point in piece ----

enum class Side { kOutside, kOn, kInside };

// In coordinates turned by axis (p turned already): sign of the y-z
// orientation of (u, v, p') where p' = p + (0, e, e^2) for an infinitely
// small e, so that no point p' lies on an edge not parallel to x. Each edge
// is judged in one order (smaller vertex first), so the two triangles
// sharing it always agree on the side of p'.
int EdgeSide(const MeshData& mesh, int axis, uint32_t i, uint32_t j, const Vec3& p)
{
    if (i > j) return -EdgeSide(mesh, axis, j, i, p);
    const Vec3 u = Turn(mesh.vertices[i], axis), v = Turn(mesh.vertices[j], axis);
    const double det = (v.y - u.y) * (p.z - u.z) - (v.z - u.z) * (p.y - u.y);
    if (det != 0) return det > 0 ? 1 : -1;
    if (v.z != u.z) return v.z < u.z ? 1 : -1;
    if (v.y != u.y) return v.y > u.y ? 1 : -1;
    return 0;
}

// Turned as EdgeSide: whether the ray from p' along +x crosses the
// triangle. A triangle seen edge-on from x is never crossed; its neighbours
// carry the crossing.
bool RayCrosses(const MeshData& mesh, int axis, const std::array<uint32_t, 3>& tri, const Vec3& p)
{
    const int s = EdgeSide(mesh, axis, tri[0], tri[1], p);
    if (s == 0 || EdgeSide(mesh, axis, tri[1], tri[2], p) != s || EdgeSide(mesh, axis, tri[2], tri[0], p) != s)
        return false;
    const Vec3 a = Turn(mesh.vertices[tri[0]], axis);
    const Vec3 n = Cross(Minus(Turn(mesh.vertices[tri[1]], axis), a), Minus(Turn(mesh.vertices[tri[2]], axis), a));
    double d = Dot(n, Minus(p, a));
    // On the plane, p' leaves it by e n.y + e^2 n.z.
    if (d == 0) d = n.y != 0 ? n.y : n.z;
    // s is the sign of n.x; the plane meets the ray at x = p.x - d / n.x.
    return (d > 0) != (s > 0);
}

bool OnTriangle(const MeshData& mesh, const std::array<uint32_t, 3>& tri, const Vec3& p)
{
    const Vec3 &a = mesh.vertices[tri[0]], &b = mesh.vertices[tri[1]], &c = mesh.vertices[tri[2]];
    const Vec3 n = Cross(Minus(b, a), Minus(c, a));
    // A triangle without area: its edges belong to its neighbours too.
    if (n.x == 0 && n.y == 0 && n.z == 0) return false;
    if (Dot(n, Minus(p, a)) != 0) return false;
    // Seen along the normal's largest component, p must be on no outer side of an edge.
    const double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    const int drop = ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
    auto u = [&](const Vec3& q) { return drop == 0 ? q.y : q.x; };
    auto w = [&](const Vec3& q) { return drop == 2 ? q.y : q.z; };
    auto orient = [&](const Vec3& s, const Vec3& e) {
        return (u(e) - u(s)) * (w(p) - w(s)) - (w(e) - w(s)) * (u(p) - u(s));
    };
    const double o1 = orient(a, b), o2 = orient(b, c), o3 = orient(c, a);
    return (o1 >= 0 && o2 >= 0 && o3 >= 0) || (o1 <= 0 && o2 <= 0 && o3 <= 0);
}

// Inside or outside by the parity of the crossings of a ray from p along
// the grid's axis (tie-break as EdgeSide says); on when p lies on one of the
// triangles.
Side Classify(const MeshData& mesh, const PieceGrid& grid, const Vec3& world)
{
    const Vec3 p = Turn(world, grid.axis);
    if (p.x < grid.box.lo.x || p.y < grid.box.lo.y || p.z < grid.box.lo.z || p.x > grid.box.hi.x ||
        p.y > grid.box.hi.y || p.z > grid.box.hi.z)
        return Side::kOutside;
    bool inside = false;
    const bool on = grid.Visit(p.y, p.y, p.z, p.z, [&](uint32_t k) {
        const LooseBox& tb = grid.boxes[k];
        if (tb.hi[0] < p.x || p.y < tb.lo[1] || p.y > tb.hi[1] || p.z < tb.lo[2] || p.z > tb.hi[2]) return false;
        const auto& tri = mesh.triangles[grid.tris[k]];
        if (OnTriangle(mesh, tri, world)) return true;
        if (RayCrosses(mesh, grid.axis, tri, p)) inside = !inside;
        return false;
    });
    if (on) return Side::kOn;
    return inside ? Side::kInside : Side::kOutside;
}

// ---- Crossing ----

// Segment pq passes through the triangle's interior, its ends strictly on
// either side: touching at a vertex or along an edge is no crossing.
bool Pierces(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c)
{
    const double op = Orient3d(a, b, c, p), oq = Orient3d(a, b, c, q);
    if (!((op > 0 && oq < 0) || (op < 0 && oq > 0))) return false;
    const double s1 = Orient3d(p, q, a, b), s2 = Orient3d(p, q, b, c), s3 = Orient3d(p, q, c, a);
    return (s1 > 0 && s2 > 0 && s3 > 0) || (s1 < 0 && s2 < 0 && s3 < 0);
}

// Two triangles cross when an edge of either pierces the other: in general
// position every crossing of two surfaces has such a pair.
bool TrianglesCross(const MeshData& mesh, const std::array<uint32_t, 3>& a, const std::array<uint32_t, 3>& b)
{
    const Vec3 pa[3] = {mesh.vertices[a[0]], mesh.vertices[a[1]], mesh.vertices[a[2]]};
    const Vec3 pb[3] = {mesh.vertices[b[0]], mesh.vertices[b[1]], mesh.vertices[b[2]]};
    for (int k = 0; k < 3; k++)
        if (Pierces(pa[k], pa[(k + 1) % 3], pb[0], pb[1], pb[2]) || Pierces(pb[k], pb[(k + 1) % 3], pa[0], pa[1], pa[2]))
            return true;
    return false;
}

class Nesting {
  public:
    Nesting(const MeshData& mesh, const std::vector<uint32_t>& members, const std::vector<uint32_t>& piece_start,
            const std::vector<Box>& boxes)
        : mesh_(mesh), members_(members), start_(piece_start), boxes_(boxes), grids_(boxes.size())
    {
    }

    // Inner's box lies in outer's.
    bool Nested(uint32_t inner, uint32_t outer)
    {
        const PieceGrid& out = Grid(outer);
        // When no triangle of the outer piece comes near the inner one, the
        // inner piece lies wholly on one side, and any of its vertices
        // (none can lie on a triangle) tells which.
        const Box near = Turn(boxes_[inner], out.axis);
        const bool close = out.Visit(near.lo.y, near.hi.y, near.lo.z, near.hi.z,
                                     [&](uint32_t k) { return Overlaps(near, out.boxes[k]); });
        const auto& first = mesh_.triangles[members_[start_[inner]]];
        if (!close) return Classify(mesh_, out, mesh_.vertices[first[0]]) == Side::kInside;

        if (vertex_mark_.empty()) vertex_mark_.assign(mesh_.vertices.size(), 0);
        const uint32_t mark = ++marks_;
        bool any_inside = false;
        for (uint32_t i = start_[inner]; i < start_[inner + 1]; i++)
            for (uint32_t v : mesh_.triangles[members_[i]]) {
                if (vertex_mark_[v] == mark) continue;
                vertex_mark_[v] = mark;
                const Side side = Classify(mesh_, out, mesh_.vertices[v]);
                if (side == Side::kOutside) return false;
                any_inside |= side == Side::kInside;
            }
        if (!any_inside) return false;
        // All vertices in, yet the surfaces may cross where the outer piece
        // folds into the inner one.
        for (uint32_t i = start_[inner]; i < start_[inner + 1]; i++) {
            const uint32_t t = members_[i];
            const Box tb = Turn(TriangleBox(mesh_, t), out.axis);
            const bool cross = out.Visit(tb.lo.y, tb.hi.y, tb.lo.z, tb.hi.z, [&](uint32_t k) {
                return Overlaps(tb, out.boxes[k]) && TrianglesCross(mesh_, mesh_.triangles[t], mesh_.triangles[out.tris[k]]);
            });
            if (cross) return false;
        }
        return true;
    }

  private:
    const PieceGrid& Grid(uint32_t piece)
    {
        if (!grids_[piece])
            grids_[piece] = BuildGrid(mesh_, members_.data() + start_[piece], start_[piece + 1] - start_[piece],
                                      boxes_[piece]);
        return *grids_[piece];
    }

    const MeshData& mesh_;
    const std::vector<uint32_t>& members_;
    const std::vector<uint32_t>& start_;
    const std::vector<Box>& boxes_;
    std::vector<std::unique_ptr<PieceGrid>> grids_;
    // Stamps: a vertex already classified in the current test.
    std::vector<uint32_t> vertex_mark_;
    uint32_t marks_ = 0;
};

}  // namespace

std::vector<uint32_t> NestingDepths(const MeshData& mesh, const std::vector<uint32_t>& members,
                                    const std::vector<uint32_t>& piece_start)
{
    const uint32_t np = piece_start.empty() ? 0 : (uint32_t)piece_start.size() - 1;
    std::vector<uint32_t> depth(np, 0);
    if (np < 2) return depth;

    // Each piece's box, from its first triangle's first corner on.
    std::vector<Box> boxes(np);
    for (uint32_t p = 0; p < np; p++) {
        const Vec3& o = mesh.vertices[mesh.triangles[members[piece_start[p]]][0]];
        Box& box = boxes[p];
        box = {o, o};
        for (uint32_t i = piece_start[p]; i < piece_start[p + 1]; i++)
            for (uint32_t v : mesh.triangles[members[i]]) Grow(box, mesh.vertices[v]);
    }

    auto centre = [&](uint32_t p) {
        const Box& b = boxes[p];
        return Vec3{(b.lo.x + b.hi.x) / 2, (b.lo.y + b.hi.y) / 2, (b.lo.z + b.hi.z) / 2};
    };
    Box spread = EmptyBox();
    for (uint32_t p = 0; p < np; p++) Grow(spread, centre(p));
    const Vec3 extent = Minus(spread.hi, spread.lo);
    auto grain = [](double offset, double extent) {
        return extent > 0 ? (uint32_t)std::min(1023.0, offset / extent * 1024) : 0u;
    };
    std::vector<uint64_t> keys(np);
    for (uint32_t p = 0; p < np; p++) {
        const Vec3 c = centre(p);
        const uint32_t code = Spread3(grain(c.x - spread.lo.x, extent.x)) |
                              Spread3(grain(c.y - spread.lo.y, extent.y)) << 1 |
                              Spread3(grain(c.z - spread.lo.z, extent.z)) << 2;
        keys[p] = (uint64_t)code << 32 | p;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<TreeNode> nodes;
    nodes.reserve(2 * (size_t)np / kLeafPieces + 2);
    BuildTree(boxes, keys, nodes, 0, np);

    Nesting nesting(mesh, members, piece_start, boxes);
    std::vector<uint32_t> stack;
    // In Morton order, so that queries one after another walk the same nodes.
    for (uint32_t i = 0; i < np; i++) {
        const uint32_t a = (uint32_t)keys[i];
        // The root holds every piece.
        stack.assign(1, 0);
        while (!stack.empty()) {
            const TreeNode& node = nodes[stack.back()];
            const uint32_t at = stack.back();
            stack.pop_back();
            if (node.second != 0) {
                if (Holds(nodes[at + 1].box, boxes[a])) stack.push_back(at + 1);
                if (Holds(nodes[node.second].box, boxes[a])) stack.push_back(node.second);
                continue;
            }
            for (uint32_t j = node.begin; j < node.end; j++) {
                const uint32_t b = (uint32_t)keys[j];
                if (b != a && Holds(boxes[b], boxes[a]) && nesting.Nested(a, b)) depth[a]++;
            }
        }
    }
    return depth;
}

}  // namespace ombrane::platform
