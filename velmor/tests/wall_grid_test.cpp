// Wall grid: cell layout invariants on special walls, and the nearest-wall
// query against brute force on random walls with near, far, huge and
// non-finite query points.
#include "drape/wall_grid.h"
#include "core/geometry.h"
#include "wall_walk_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One test wall: its geometry, the grid built from it, and the stderr text captured while
// building. All triangles must be added, and any face edits made, before Build.
struct Wall {
    std::vector<double> points;
    std::vector<int32_t> faces;
    wall_grid g{};
    std::string line;

    void Build()
    {
        // stderr is captured so that tests can check the summary line the build prints.
        testing::internal::CaptureStderr();
        wall_grid_build(&g, points.data(), (int32_t)(points.size() / 3), faces.data(), (int32_t)(faces.size() / 3));
        line = testing::internal::GetCapturedStderr();
    }
    ~Wall() { wall_grid_free(&g); }
    int32_t nf() const { return (int32_t)(faces.size() / 3); }
    // Coordinates of corner k of triangle t, looked up through the face indices.
    const double* corner(int32_t t, int k) const { return &points[3 * faces[3 * t + k]]; }
    void AddTri(const double a[3], const double b[3], const double c[3])
    {
        // Each triangle gets three new points, so no two triangles share a vertex index.
        int32_t base = (int32_t)(points.size() / 3);
        points.insert(points.end(), {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]});
        faces.insert(faces.end(), {base, base + 1, base + 2});
    }
};

// Random triangles of mixed sizes, a few of them long, in a box.
void RandomWall(Wall* w, uint64_t seed, int count)
{
    // Every 17th triangle (t = 0, 17, 34, ...) spreads up to 12 from its first corner instead of
    // 1.5. The first corner's z is scaled by 0.3, so the walls are flatter than they are wide.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> pos(-20, 20), off(-1, 1);
    for (int t = 0; t < count; t++) {
        double s = t % 17 == 0 ? 12 : 1.5;
        double a[3] = {pos(rng), pos(rng), 0.3 * pos(rng)};
        double b[3] = {a[0] + s * off(rng), a[1] + s * off(rng), a[2] + s * off(rng)};
        double c[3] = {a[0] + s * off(rng), a[1] + s * off(rng), a[2] + s * off(rng)};
        w->AddTri(a, b, c);
    }
}

// Checks the cell layout: each axis has 1 to 128 cells, and cell_start holds ncell + 1 prefix
// offsets that run from 0 to the face count. Each triangle is listed in exactly one cell, and
// triangle ids rise strictly within a cell.
void ExpectGridInvariants(const Wall& w)
{
    const wall_grid& g = w.g;
    ASSERT_GE(g.nx, 1);
    ASSERT_GE(g.ny, 1);
    ASSERT_GE(g.nz, 1);
    ASSERT_LE(g.nx, 128);
    ASSERT_LE(g.ny, 128);
    ASSERT_LE(g.nz, 128);
    int64_t ncell = (int64_t)g.nx * g.ny * g.nz;
    EXPECT_EQ(g.cell_start[0], 0);
    EXPECT_EQ(g.cell_start[ncell], w.nf());
    std::vector<int> seen(w.nf(), 0);
    for (int64_t c = 0; c < ncell; c++) {
        ASSERT_LE(g.cell_start[c], g.cell_start[c + 1]);
        for (int32_t s = g.cell_start[c]; s < g.cell_start[c + 1]; s++) {
            int32_t t = g.cell_faces[s];
            ASSERT_GE(t, 0);
            ASSERT_LT(t, w.nf());
            seen[t]++;
            if (s > g.cell_start[c]) {
                EXPECT_LT(g.cell_faces[s - 1], t);
            }
        }
    }
    for (int32_t t = 0; t < w.nf(); t++) EXPECT_EQ(seen[t], 1) << t;
}

// Nearest distance over every triangle, and the found one's own distance.
void ExpectTrueNearest(const Wall& w, const double* q)
{
    // Brute force: the smallest distance from q to any triangle.
    double best = INFINITY;
    for (int32_t t = 0; t < w.nf(); t++) {
        double d = dist_point_tri(q, w.corner(t, 0), w.corner(t, 1), w.corner(t, 2));
        if (d < best) best = d;
    }
    double out[3] = {NAN, NAN, NAN};
    // The sentinel -7 proves that wall_closest wrote an index.
    int32_t tri = -7;
    wall_closest(&w.g, q, out, &tri);
    ASSERT_GE(tri, 0);
    ASSERT_LT(tri, w.nf());
    double dx = q[0] - out[0], dy = q[1] - out[1], dz = q[2] - out[2];
    double got = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The tolerance scales with the distance: best = 1e4 allows 1e-12 * 10001, about 1e-8.
    double tol = 1e-12 * (1 + best);
    EXPECT_NEAR(got, best, tol) << q[0] << " " << q[1] << " " << q[2];
    EXPECT_NEAR(dist_point_tri(q, w.corner(tri, 0), w.corner(tri, 1), w.corner(tri, 2)), got, tol);
    // The returned point must lie on the returned triangle, within a looser relative tolerance.
    EXPECT_NEAR(dist_point_tri(out, w.corner(tri, 0), w.corner(tri, 1), w.corner(tri, 2)), 0.0, 1e-9 * (1 + best));
}

TEST(WallGrid, SpecialWallsKeepTheCellRules)
{
    {
        SCOPED_TRACE("single triangle");
        Wall w;
        const double a[3] = {1, 2, 3}, b[3] = {4, 2, 3}, c[3] = {1, 6, 3};
        w.AddTri(a, b, c);
        w.Build();
        ExpectGridInvariants(w);
        // A single triangle gives a single cell, and the summary printed to stderr reports that 1
        // x 1 x 1 layout.
        EXPECT_EQ(w.g.nx * w.g.ny * w.g.nz, 1);
        EXPECT_NE(w.line.find("  grille paroi : 1 x 1 x 1 cellules de "), std::string::npos) << w.line;
        // With only one triangle, every query, even one far outside the grid, must return triangle
        // 0.
        const double queries[][3] = {{0, 0, 0}, {100, -50, 7}, {2, 3, 3}};
        for (const auto& q : queries) {
            double out[3];
            int32_t tri = -1;
            wall_closest(&w.g, q, out, &tri);
            EXPECT_EQ(tri, 0);
        }
    }
    {
        SCOPED_TRACE("triangles collapsed to points");
        Wall w;
        for (int t = 0; t < 5; t++) {
            // Five degenerate triangles at x = 0, 2.5, ..., 10. With a triangle radius of 0, the
            // cell size is expected to be 1, and the 10-unit extent is expected to span 11 cells.
            const double p[3] = {2.5 * t, 0, 0};
            w.AddTri(p, p, p);
        }
        w.Build();
        ExpectGridInvariants(w);
        EXPECT_EQ(w.g.rmax, 0.0);
        EXPECT_EQ(w.g.h, 1.0);
        EXPECT_EQ(w.g.nx, 11);
        const double q[3] = {5.2, 1, 0};
        ExpectTrueNearest(w, q);
    }
    {
        SCOPED_TRACE("long thin wall");
        Wall w;
        for (int t = 0; t < 2000; t++) {
            // 2000 triangles cover 1000 units along x but only 0.5 along y, so the grid should
            // reach close to its 128-cell cap along x and stay at most 2 cells along y.
            const double a[3] = {0.5 * t, 0, 0}, b[3] = {0.5 * t + 0.5, 0, 0}, c[3] = {0.5 * t, 0.5, 0.1};
            w.AddTri(a, b, c);
        }
        w.Build();
        ExpectGridInvariants(w);
        EXPECT_GE(w.g.nx, 127);
        EXPECT_LE(w.g.ny, 2);
    }
}

TEST(WallGrid, NearestQueryMatchesBruteForceOnRandomWalls)
{
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        Wall w;
        RandomWall(&w, seed, 400);
        w.Build();
        ExpectGridInvariants(w);
        std::mt19937_64 rng(seed * 77);
        // Near queries cover a box slightly larger than the [-20, 20] wall box; far queries lie
        // mostly outside the grid.
        std::uniform_real_distribution<double> near(-24, 24), far(-1e4, 1e4);
        for (int k = 0; k < 300; k++) {
            double q[3] = {near(rng), near(rng), 0.4 * near(rng)};
            ExpectTrueNearest(w, q);
        }
        for (int k = 0; k < 30; k++) {
            double q[3] = {far(rng), far(rng), far(rng)};
            ExpectTrueNearest(w, q);
        }
        // Cell coordinates of these overflow any integer if converted raw.
        const double huge[][3] = {{1e100, 0, 0}, {-1e100, 3, 1e90}, {5, -1e120, 2}, {1e150, 1e150, -1e150}};
        for (const auto& q : huge) ExpectTrueNearest(w, q);
    }
}

TEST(WallGrid, CrowdedCellsMatchBruteForce)
{
    // One big triangle makes the cells wide, so a query meets thousands of
    // small triangles' centroids in its first shells.
    Wall w;
    // 3000 random triangles plus one triangle that spans the whole box, which is meant to widen
    // the cells.
    RandomWall(&w, 21, 3000);
    const double A[3] = {-30, -30, 5}, B[3] = {30, -30, 5}, C[3] = {0, 40, 5};
    w.AddTri(A, B, C);
    w.Build();
    ExpectGridInvariants(w);
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> near(-24, 24);
    for (int k = 0; k < 200; k++) {
        double q[3] = {near(rng), near(rng), 0.5 * near(rng)};
        ExpectTrueNearest(w, q);
    }
}

TEST(WallGrid, NonFiniteQueryFindsNoTriangle)
{
    Wall w;
    RandomWall(&w, 9, 50);
    w.Build();
    // Any NaN or infinite coordinate must give tri = -1 and leave out untouched, so the sentinel 7
    // must survive.
    const double queries[][3] = {{NAN, 0, 0}, {0, INFINITY, 0}, {0, 0, -INFINITY}, {NAN, NAN, NAN}};
    for (const auto& q : queries) {
        double out[3] = {7, 7, 7};
        int32_t tri = 3;
        wall_closest(&w.g, q, out, &tri);
        EXPECT_EQ(tri, -1);
        EXPECT_EQ(out[0], 7);
    }
}

TEST(WallGrid, FindsALargeTriangleWhoseCentroidRanksFar)
{
    // A dense patch of small triangles around the origin, and one big
    // triangle whose edge passes just beside the query while its centroid
    // lies far beyond the 32 nearest small centroids.
    Wall w;
    // Triangles 0 to 99 are a 10 x 10 patch in z = 0; the big triangle, added last, is number 100.
    for (int j = 0; j < 10; j++)
        for (int i = 0; i < 10; i++) {
            const double a[3] = {i * 0.5, j * 0.5, 0}, b[3] = {i * 0.5 + 0.4, j * 0.5, 0},
                         c[3] = {i * 0.5, j * 0.5 + 0.4, 0};
            w.AddTri(a, b, c);
        }
    const double A[3] = {-1, -40, 1.0}, B[3] = {-1, 40, 1.0}, C[3] = {-60, 0, 1.0};
    w.AddTri(A, B, C);
    w.Build();
    // The query is 0.1 from the big triangle's edge x = -1 in both x and z, a distance of about
    // 0.141. The nearest small triangle is about 1.27 away, while the big triangle's centroid lies
    // near x = -20.7.
    const double q[3] = {-0.9, 2.3, 0.9};
    double out[3];
    int32_t tri = -1;
    wall_closest(&w.g, q, out, &tri);
    EXPECT_EQ(tri, 100);
    ExpectTrueNearest(w, q);
}

// A flat square sheet of side 2 * half at height z, cut into a lattice of
// spacing h, without the squares whose centre lies within `hole` of the
// origin; lattice corners are exact multiples of h, so many centroid
// distances tie.
void HoledSheet(Wall* w, double half, double h, double hole, double z)
{
    // n squares per side, each split along its a-c diagonal into two triangles; for example, half
    // = 40 and h = 0.5 give 160 squares per side.
    int n = (int)std::lround(2 * half / h);
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) {
            double x0 = -half + i * h, y0 = -half + j * h;
            double cx = x0 + h / 2, cy = y0 + h / 2;
            if (cx * cx + cy * cy < hole * hole) continue;
            const double a[3] = {x0, y0, z}, b[3] = {x0 + h, y0, z}, c[3] = {x0 + h, y0 + h, z},
                         d[3] = {x0, y0 + h, z};
            w->AddTri(a, b, c);
            w->AddTri(a, c, d);
        }
}

// Few small triangles far apart: nearly every cell is empty.
void SparseWall(Wall* w, uint64_t seed, int count)
{
    std::mt19937_64 rng(seed);
    // Offsets of at most 0.3 keep each triangle well inside one cell of a 40-unit box.
    std::uniform_real_distribution<double> pos(-20, 20), off(-0.3, 0.3);
    for (int t = 0; t < count; t++) {
        double a[3] = {pos(rng), pos(rng), pos(rng)};
        double b[3] = {a[0] + off(rng), a[1] + off(rng), a[2] + off(rng)};
        double c[3] = {a[0] + off(rng), a[1] + off(rng), a[2] + off(rng)};
        w->AddTri(a, b, c);
    }
}

// For each cell, cell_dist must equal the Chebyshev distance, counted in cells, to the nearest
// non-empty cell, and 0 for a non-empty cell.
TEST(WallGrid, EmptyCellsKnowTheirDistanceToTheNearestFilledCell)
{
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        Wall w;
        SparseWall(&w, seed, 25);
        w.Build();
        const wall_grid& g = w.g;
        // More than 10000 cells with only 25 triangles guarantees that nearly all cells are empty.
        ASSERT_GT((int64_t)g.nx * g.ny * g.nz, 10000);
        std::vector<int32_t> filled;
        for (int32_t c = 0; c < g.nx * g.ny * g.nz; c++)
            if (g.cell_start[c + 1] > g.cell_start[c]) filled.push_back(c);
        for (int32_t z = 0; z < g.nz; z++)
            for (int32_t y = 0; y < g.ny; y++)
                for (int32_t x = 0; x < g.nx; x++) {
                    // The starting value exceeds any cell distance on a grid of at most 128 cells
                    // per axis.
                    int32_t want = 1 << 30;
                    for (int32_t f : filled) {
                        // Cells are numbered x fastest, then y, then z, the same order used to
                        // index cell_dist below.
                        int32_t fx = f % g.nx, fy = f / g.nx % g.ny, fz = f / (g.nx * g.ny);
                        want = std::min(want, std::max({std::abs(fx - x), std::abs(fy - y), std::abs(fz - z)}));
                    }
                    ASSERT_EQ(g.cell_dist[(z * g.ny + y) * g.nx + x], want) << x << " " << y << " " << z;
                }
    }
}

// The query gives the plain shell walk's answer bit for bit, on walls whose
// queries start deep in empty space, tie on lattices, or crowd cells.
TEST(WallGrid, NearestQueryIsTheShellWalksAnswer)
{
    struct Case {
        const char* name;
        void (*make)(Wall*);
        double lo[3], hi[3];  // box of the random queries
    };
    const Case cases[] = {
        {"random wall", [](Wall* w) { RandomWall(w, 3, 400); }, {-30, -30, -10}, {30, 30, 10}},
        {"sparse wall", [](Wall* w) { SparseWall(w, 5, 40); }, {-25, -25, -25}, {25, 25, 25}},
        {"sheet with a wide hole", [](Wall* w) { HoledSheet(w, 40, 0.5, 25, 0); }, {-20, -20, -3}, {20, 20, 3}},
        {"lattice points", [](Wall* w) { HoledSheet(w, 8, 1, 3, 2); }, {-10, -10, 0}, {10, 10, 4}},
        // Far above a wide sheet a whole face of a shell is filled.
        {"high over a sheet",
         [](Wall* w) {
             HoledSheet(w, 40, 0.5, 0, 0);
             const double a[3] = {0, 0, 40}, b[3] = {0.5, 0, 40}, c[3] = {0, 0.5, 40};
             w->AddTri(a, b, c);
         },
         {-30, -30, 15},
         {30, 30, 25}},
        {"crowded cells",
         [](Wall* w) {
             RandomWall(w, 21, 2000);
             const double A[3] = {-30, -30, 5}, B[3] = {30, -30, 5}, C[3] = {0, 40, 5};
             w->AddTri(A, B, C);
         },
         {-24, -24, -12},
         {24, 24, 12}},
        {"triangles twice over",
         [](Wall* w) {
             SparseWall(w, 8, 30);
             size_t n = w->faces.size();
             // Duplicated faces point at the same corners, so equal triangles tie exactly and the
             // choice between them must match the reference.
             for (size_t i = 0; i < n; i++) w->faces.push_back(w->faces[i]);
         },
         {-22, -22, -22},
         {22, 22, 22}},
        {"lattice twice over", [](Wall* w) {
             HoledSheet(w, 6, 1, 2, 0);
             size_t n = w->faces.size();
             // This copy is in reverse order, so the duplicates' ids run opposite to their first
             // copies.
             for (size_t i = 0; i < n; i++) w->faces.push_back(w->faces[n - 1 - i]);
         },
         {-8, -8, -2},
         {8, 8, 2}},
        // In the sheet's own plane, well outside it: whole rows of centroids tie.
        {"lattice seen edge on", [](Wall* w) { HoledSheet(w, 10, 1, 4, 0); }, {14, -30, 0}, {40, 30, 0}},
        {"fewer than 32 triangles", [](Wall* w) { SparseWall(w, 9, 20); }, {-30, -30, -30}, {30, 30, 30}},
        // Slivers, collinear and point triangles measure with rounding that
        // no box can bound.
        {"slivers and points",
         [](Wall* w) {
             RandomWall(w, 4, 300);
             for (int k = 0; k < 40; k++) {
                 double x = -18 + 0.9 * k, y = 0.37 * k - 7;
                 // For k = 0 the three corners are collinear; for larger k the middle corner rises
                 // by only 1e-9 * k, giving slivers.
                 const double a[3] = {x, y, 1}, b[3] = {x + 3, y + 1e-9 * k, 1}, c[3] = {x + 6, y, 1 + 1e-12};
                 w->AddTri(a, b, c);
                 const double p[3] = {y, x, -2};
                 w->AddTri(p, p, p);
             }
         },
         {-25, -25, -8},
         {25, 25, 8}},
        // A corner that is not a number leaves one centroid unplaceable.
        {"a corner not a number",
         [](Wall* w) {
             RandomWall(w, 6, 200);
             const double a[3] = {1, 2, 3}, b[3] = {NAN, 2, 3}, c[3] = {1, 3, 3};
             w->AddTri(a, b, c);
         },
         {-25, -25, -8},
         {25, 25, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wall w;
        c.make(&w);
        w.Build();
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<std::array<double, 3>> queries;
        for (int k = 0; k < 400; k++) {
            std::array<double, 3> q;
            for (int a = 0; a < 3; a++) q[a] = c.lo[a] + (c.hi[a] - c.lo[a]) * unit(rng);
            // Every fourth on the half lattice, where distances tie.
            if (k % 4 == 0)
                for (double& v : q) v = std::round(2 * v) / 2;
            queries.push_back(q);
        }
        for (int k = 0; k < 20; k++) {
            std::array<double, 3> q;
            // Twenty queries spread over ±1e4 on every axis, mostly far outside the grid.
            for (double& v : q) v = 1e4 * (2 * unit(rng) - 1);
            queries.push_back(q);
        }
        queries.push_back({1e100, 0, 0});
        queries.push_back({1e150, 1e150, -1e150});
        for (const auto& q : queries) {
            double want_out[3] = {0, 0, 0}, got_out[3] = {0, 0, 0};
            int32_t want = -7, got = -7;
            // The reference shell walk runs first, and both calls start from the same sentinels;
            // the returned points must then agree bit for bit, not merely within a tolerance.
            shellwalk::walk_closest(&w.g, q.data(), want_out, &want);
            wall_closest(&w.g, q.data(), got_out, &got);
            ASSERT_EQ(got, want) << q[0] << " " << q[1] << " " << q[2];
            ASSERT_EQ(std::memcmp(got_out, want_out, sizeof got_out), 0) << q[0] << " " << q[1] << " " << q[2];
        }
    }
}

}  // namespace
