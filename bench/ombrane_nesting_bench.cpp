// Mesh verification of many closed pieces against one piece of the same
// triangle count: 10,000 small cubes in a lattice, one cell in ten holding a
// hollow cube with a cube in its cavity; the same cubes all inside one large
// hollow cube; a torus; a torus with a torus-shaped cavity, each wall half
// the triangles. Median seconds of interleaved runs and the ratios,
// which must stay near 1: the nesting of the pieces costs about what their
// triangles cost, not the square of their number.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "mesh/mesh_ops.h"

using namespace ombrane::platform;

static void AppendCube(MeshData& m, double x, double y, double z, double size, bool inward)
{
    static const uint32_t kQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                          {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    const uint32_t base = (uint32_t)m.vertices.size();
    for (uint32_t c = 0; c < 8; c++)
        m.vertices.push_back({x + size * (c & 1), y + size * ((c >> 1) & 1), z + size * ((c >> 2) & 1)});
    for (const auto& q : kQuads) {
        const uint32_t a = base + q[0], b = base + q[1], c = base + q[2], d = base + q[3];
        m.triangles.push_back(inward ? std::array<uint32_t, 3>{a, c, b} : std::array<uint32_t, 3>{a, b, c});
        m.triangles.push_back(inward ? std::array<uint32_t, 3>{a, d, c} : std::array<uint32_t, 3>{a, c, d});
    }
}

// Cells of side 3 in a cube lattice; every tenth cell a hollow cube (three
// pieces), the others one small cube, until `pieces` pieces. With `enclosed`,
// one large hollow cube around them all adds two more.
static MeshData CubeLattice(size_t pieces, bool enclosed)
{
    const int side = (int)std::ceil(std::cbrt((double)pieces));
    MeshData m;
    size_t made = 0;
    for (int cell = 0; made < pieces; cell++) {
        const double x = 3.0 * (cell % side), y = 3.0 * (cell / side % side), z = 3.0 * (cell / side / side);
        if (cell % 10 == 0 && made + 3 <= pieces) {
            AppendCube(m, x + 0.2, y + 0.2, z + 0.2, 2.6, false);
            AppendCube(m, x + 0.6, y + 0.6, z + 0.6, 1.8, true);
            made += 2;
        }
        AppendCube(m, x + 1, y + 1, z + 1, 1, false);
        made++;
    }
    if (enclosed) {
        const double extent = 3.0 * side;
        AppendCube(m, -2, -2, -2, extent + 4, false);
        AppendCube(m, -1, -1, -1, extent + 2, true);
    }
    return m;
}

// Appends a torus around the z axis, ring radius 40, of the given tube radius.
static void AppendTorus(MeshData& m, uint32_t rings, uint32_t sides, double tube, bool inward)
{
    const uint32_t base = (uint32_t)m.vertices.size();
    for (uint32_t i = 0; i < rings; i++)
        for (uint32_t j = 0; j < sides; j++) {
            const double u = 2 * M_PI * i / rings, v = 2 * M_PI * j / sides, r = 40 + tube * std::cos(v);
            m.vertices.push_back({r * std::cos(u), r * std::sin(u), tube * std::sin(v)});
        }
    for (uint32_t i = 0; i < rings; i++)
        for (uint32_t j = 0; j < sides; j++) {
            const uint32_t i1 = (i + 1) % rings, j1 = (j + 1) % sides;
            const uint32_t a = base + i * sides + j, b = base + i1 * sides + j, c = base + i1 * sides + j1,
                           d = base + i * sides + j1;
            m.triangles.push_back(inward ? std::array<uint32_t, 3>{a, c, b} : std::array<uint32_t, 3>{a, b, c});
            m.triangles.push_back(inward ? std::array<uint32_t, 3>{a, d, c} : std::array<uint32_t, 3>{a, c, d});
        }
}

static MeshData Torus(bool hollow)
{
    MeshData m;
    if (!hollow) {
        AppendTorus(m, 300, 200, 15, false);
    } else {
        // A wall 1 mm thick: the cavity's box covers nearly every triangle of the outer wall.
        AppendTorus(m, 300, 100, 15, false);
        AppendTorus(m, 300, 100, 14, true);
    }
    return m;
}

int main()
{
    using clock = std::chrono::steady_clock;
    struct Subject {
        const char* name;
        MeshData mesh;
        std::vector<double> secs;
        size_t reversed = 0;
    };
    std::vector<Subject> subjects;
    subjects.push_back({"one torus", Torus(false), {}});
    subjects.push_back({"a torus with a cavity", Torus(true), {}});
    subjects.push_back({"10,000 cubes in a lattice", CubeLattice(10000, false), {}});
    subjects.push_back({"the same inside a hollow cube", CubeLattice(10000, true), {}});
    constexpr int kRuns = 15;
    bool valid = true;
    for (int run = 0; run < kRuns; run++)
        for (Subject& s : subjects) {
            const auto t0 = clock::now();
            const MeshVerification found = VerifyMesh(s.mesh);
            s.secs.push_back(std::chrono::duration<double>(clock::now() - t0).count());
            s.reversed = found.reversed_normal_triangles.size();
            valid &= found.IsValid();
        }
    double base = 0;
    for (Subject& s : subjects) {
        std::sort(s.secs.begin(), s.secs.end());
        const double median = s.secs[kRuns / 2];
        if (base == 0) base = median;
        std::printf("%-32s %7zu triangles: verify %.4f s median (%.4f .. %.4f), %.2f x one torus, %zu reversed\n",
                    s.name, s.mesh.triangles.size(), median, s.secs.front(), s.secs.back(), median / base,
                    s.reversed);
    }
    return valid ? 0 : 1;
}
