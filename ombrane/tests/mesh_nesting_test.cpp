// Orientation of closed pieces by nesting: the outer surface faces out, a
// cavity's wall faces in, an island in a cavity faces out again. A table of
// shells: the reversed count verification reports, then the repair, which
// must turn over exactly those triangles and leave the signed volume of the
// part as drawn.
#include <gtest/gtest.h>

#include <functional>

#include "mesh/mesh_ops.h"
#include "mesh_fixtures.h"

using namespace ombrane::platform;
using namespace meshfix;

namespace {

void FlipFrom(MeshData& mesh, size_t first, size_t end)
{
    for (size_t t = first; t < end; t++) Flip(mesh, t);
}

uint32_t VertexAt(MeshData& mesh, Vec3 p)
{
    for (uint32_t v = 0; v < mesh.vertices.size(); v++)
        if (mesh.vertices[v].x == p.x && mesh.vertices[v].y == p.y && mesh.vertices[v].z == p.z) return v;
    mesh.vertices.push_back(p);
    return (uint32_t)mesh.vertices.size() - 1;
}

// Appends the closed surface of the given corners and counter-clockwise
// triangles (seen from outside); corners already present are shared.
void AppendShell(MeshData& mesh, const std::vector<Vec3>& corners,
                 const std::vector<std::array<uint32_t, 3>>& triangles, bool inward)
{
    std::vector<uint32_t> at;
    for (const Vec3& p : corners) at.push_back(VertexAt(mesh, p));
    for (const auto& t : triangles)
        mesh.triangles.push_back(inward ? std::array<uint32_t, 3>{at[t[0]], at[t[2]], at[t[1]]}
                                        : std::array<uint32_t, 3>{at[t[0]], at[t[1]], at[t[2]]});
}

// Centre c, half-widths r across and h up and down: volume 4 r^2 h / 3.
void AppendOctahedron(MeshData& mesh, Vec3 c, double r, double h, bool inward)
{
    AppendShell(mesh,
                {{c.x + r, c.y, c.z}, {c.x, c.y + r, c.z}, {c.x - r, c.y, c.z}, {c.x, c.y - r, c.z},
                 {c.x, c.y, c.z + h}, {c.x, c.y, c.z - h}},
                {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}, {1, 0, 5}, {2, 1, 5}, {3, 2, 5}, {0, 3, 5}}, inward);
}

// A U standing on z = 0, arms up along y around the notch [1, 2] x [1, 2],
// height 1: volume 5.
void AppendU(MeshData& mesh)
{
    const double xy[8][2] = {{0, 0}, {3, 0}, {3, 2}, {2, 2}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    const std::vector<std::array<uint32_t, 3>> cap = {{0, 1, 4}, {0, 4, 5}, {1, 2, 3},
                                                      {1, 3, 4}, {0, 5, 6}, {0, 6, 7}};
    std::vector<Vec3> corners;
    for (double z : {0.0, 1.0})
        for (const auto& p : xy) corners.push_back({p[0], p[1], z});
    std::vector<std::array<uint32_t, 3>> tris;
    for (const auto& t : cap) {
        tris.push_back({t[0], t[2], t[1]});
        tris.push_back({t[0] + 8, t[1] + 8, t[2] + 8});
    }
    for (uint32_t i = 0; i < 8; i++) {
        const uint32_t j = (i + 1) % 8;
        tris.push_back({i, j, j + 8});
        tris.push_back({i, j + 8, i + 8});
    }
    AppendShell(mesh, corners, tris, false);
}

// Appends the surface of the unit cells (x, y, z), 0 <= x < nx and so on,
// that solid() takes, as unit squares of two triangles each.
void AppendCells(MeshData& mesh, int nx, int ny, int nz, const std::function<bool(int, int, int)>& solid)
{
    auto in = [&](int x, int y, int z) {
        return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz && solid(x, y, z);
    };
    for (int x = 0; x < nx; x++)
        for (int y = 0; y < ny; y++)
            for (int z = 0; z < nz; z++) {
                if (!in(x, y, z)) continue;
                for (const auto& q : kCubeQuads) {
                    // The face's outward axis: the corner bit the quad's four corners share.
                    const int same = (q[0] & q[1] & q[2] & q[3]) | (7 & ~(q[0] | q[1] | q[2] | q[3]));
                    const int up = (q[0] & same) ? 1 : -1;
                    if (in(x + (same == 1 ? up : 0), y + (same == 2 ? up : 0), z + (same == 4 ? up : 0))) continue;
                    std::vector<Vec3> corners;
                    for (int k = 0; k < 4; k++)
                        corners.push_back({double(x + (q[k] & 1)), double(y + ((q[k] >> 1) & 1)),
                                           double(z + ((q[k] >> 2) & 1))});
                    AppendShell(mesh, corners, {{0, 1, 2}, {0, 2, 3}}, false);
                }
            }
}

void AppendMesh(MeshData& mesh, const MeshData& part, bool inward)
{
    const uint32_t base = (uint32_t)mesh.vertices.size();
    mesh.vertices.insert(mesh.vertices.end(), part.vertices.begin(), part.vertices.end());
    for (const auto& t : part.triangles)
        mesh.triangles.push_back(inward ? std::array<uint32_t, 3>{base + t[0], base + t[2], base + t[1]}
                                        : std::array<uint32_t, 3>{base + t[0], base + t[1], base + t[2]});
}

struct ShellCase {
    const char* name;
    std::function<MeshData()> build;
    size_t reversed;  // before the repair
    double volume;    // after it
};

std::vector<ShellCase> ShellCases()
{
    const double torus_tube = Volume(Torus(32, 16, 10, 3)) - Volume(Torus(32, 16, 10, 1.5));
    return {
        {"cube with a cavity", [] { return HollowCube(); }, 0, 56},
        {"cavity turned outward",
         [] {
             MeshData m = HollowCube();
             FlipFrom(m, 12, 24);
             return m;
         },
         12, 56},
        {"hollow cube inside out",
         [] {
             MeshData m = HollowCube();
             FlipFrom(m, 0, 24);
             return m;
         },
         24, 56},
        {"solid cube in a cavity in a cube",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 6);
             AppendCavity(m, {1, 1, 1}, 4);
             AppendCube(m, {2, 2, 2}, 2);
             return m;
         },
         0, 216 - 64 + 8},
        {"three levels, the island inside out",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 6);
             AppendCavity(m, {1, 1, 1}, 4);
             AppendCavity(m, {2, 2, 2}, 2);
             return m;
         },
         12, 216 - 64 + 8},
        {"three levels, all inside out",
         [] {
             MeshData m;
             AppendCavity(m, {0, 0, 0}, 6);
             AppendCube(m, {1, 1, 1}, 4);
             AppendCavity(m, {2, 2, 2}, 2);
             return m;
         },
         36, 216 - 64 + 8},
        {"two disjoint cubes, one inside out",
         [] {
             MeshData m = Cube();
             AppendCavity(m, {3, 0, 0}, 1);
             return m;
         },
         12, 2},
        {"two overlapping cubes",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 2);
             AppendCube(m, {1, 1, 1}, 2);
             return m;
         },
         0, 16},
        {"two overlapping cubes, one inside out",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 2);
             AppendCavity(m, {1, 1, 1}, 2);
             return m;
         },
         12, 16},
        // Every corner of the bar lies inside the U, yet it crosses the notch.
        {"bar across the arms of a U",
         [] {
             MeshData m;
             AppendU(m);
             AppendBox(m, {0.5, 1.25, 0.25}, {2.5, 1.75, 0.75});
             return m;
         },
         0, 5.5},
        {"cube in the notch of a U",
         [] {
             MeshData m;
             AppendU(m);
             AppendBox(m, {1.25, 1.25, 0.25}, {1.75, 1.75, 0.75});
             return m;
         },
         0, 5.125},
        {"cavity touching the outer shell at one vertex",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 4);
             // Its top corner lies on the diagonal of the cube's top face.
             AppendOctahedron(m, {2, 2, 2.5}, 1, 1.5, true);
             return m;
         },
         0, 62},
        {"cavity sharing a corner vertex with the outer shell, turned outward",
         [] {
             MeshData m;
             AppendCube(m, {0, 0, 0}, 4);
             // Mirrored corner by corner, so listed facing in: it faces out.
             AppendShell(m, {{4, 4, 4}, {2, 3, 3}, {3, 2, 3}, {3, 3, 2}},
                         {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, true);
             return m;
         },
         4, 64 - 2.0 / 3},
        // A block with its corner [2, 6]^3 cut down to [2, 4]^3: from the
        // cavity's corner (2, 2, 2) the ray along any axis runs along an
        // edge of the cut, through the corner where it starts.
        {"cavity in a notched block, rays along the notch's edges",
         [] {
             MeshData m;
             AppendCells(m, 6, 6, 6, [](int x, int y, int z) {
                 return x < 2 || y < 2 || z < 2 || (x < 4 && y < 4 && z < 4);
             });
             const size_t walls = m.triangles.size();
             AppendBox(m, {1.5, 1.5, 1.5}, {2, 2, 2});
             FlipFrom(m, walls, m.triangles.size());
             return m;
         },
         0, 216 - 56 - 0.125},
        // From the cavity's corner at the centre the ray meets a corner of
        // the octahedron, where four of its triangles meet.
        {"cavity at the centre of an octahedron, rays through its corners",
         [] {
             MeshData m;
             AppendOctahedron(m, {0, 0, 0}, 4, 4, false);
             AppendCavity(m, {-1, -1, -1}, 1);
             return m;
         },
         0, 256.0 / 3 - 1},
        {"cavities side by side, one turned outward",
         [] {
             MeshData m;
             AppendBox(m, {0, 0, 0}, {7, 4, 4});
             AppendCavity(m, {1, 1, 1}, 2);
             AppendCube(m, {4, 1, 1}, 2);
             return m;
         },
         12, 112 - 16},
        // More pieces than a leaf of the box tree holds.
        {"a row of hollow cubes with islands, one island inside out",
         [] {
             MeshData m;
             for (int i = 0; i < 6; i++) {
                 AppendCube(m, {5.0 * i, 0, 0}, 4);
                 AppendCavity(m, {5.0 * i + 1, 1, 1}, 2);
                 if (i == 3) AppendCavity(m, {5.0 * i + 1.5, 1.5, 1.5}, 1);
                 else AppendCube(m, {5.0 * i + 1.5, 1.5, 1.5}, 1);
             }
             return m;
         },
         12, 6 * 57},
        // Pieces large enough to be looked up in their grids.
        {"torus with a torus-shaped cavity in its tube",
         [] {
             MeshData m = Torus(32, 16, 10, 3);
             AppendMesh(m, Torus(32, 16, 10, 1.5), true);
             return m;
         },
         0, torus_tube},
        {"torus with its cavity turned outward",
         [] {
             MeshData m = Torus(32, 16, 10, 3);
             AppendMesh(m, Torus(32, 16, 10, 1.5), false);
             return m;
         },
         1024, torus_tube},
    };
}

}  // namespace

TEST(NestedShells, ReversedCountsAndVolumeAfterRepair)
{
    for (const ShellCase& c : ShellCases()) {
        SCOPED_TRACE(c.name);
        const MeshData before = c.build();
        const MeshVerification found = VerifyMesh(before);
        EXPECT_TRUE(found.nonmanifold_triangles.empty());
        EXPECT_EQ(found.reversed_normal_triangles.size(), c.reversed);

        MeshData after = before;
        RepairMesh(after, {});
        EXPECT_TRUE(VerifyMesh(after).IsValid());
        EXPECT_NEAR(Volume(after), c.volume, 1e-9);
        // The repair turns over exactly the reported triangles: a valid
        // part keeps every byte.
        ASSERT_EQ(after.triangles.size(), before.triangles.size());
        EXPECT_EQ(after.vertices.size(), before.vertices.size());
        std::vector<uint8_t> reported(before.triangles.size(), 0);
        for (uint32_t t : found.reversed_normal_triangles) reported[t] = 1;
        for (size_t t = 0; t < before.triangles.size(); t++) {
            const auto& was = before.triangles[t];
            const std::array<uint32_t, 3> want = reported[t] ? std::array<uint32_t, 3>{was[0], was[2], was[1]} : was;
            EXPECT_EQ(after.triangles[t], want) << "triangle " << t;
        }
        if (c.reversed == 0) {
            EXPECT_TRUE(SameMesh(after, before));
        }
    }
}

// A box wider than the largest double: the grid's cell counts and the
// pieces' order must stay defined (the sanitizer builds check the casts).
TEST(NestedShells, BoxesPastTheLargestDoubleStayDefined)
{
    MeshData mesh = Torus(32, 16, 10, 3);
    AppendMesh(mesh, Torus(32, 16, 10, 1.5), true);
    for (Vec3& v : mesh.vertices) v = {v.x * 1e307, v.y * 1e307, v.z * 1e307};
    const MeshVerification found = VerifyMesh(mesh);
    EXPECT_TRUE(found.nonmanifold_triangles.empty());
    EXPECT_LE(found.reversed_normal_triangles.size(), mesh.triangles.size());
}
