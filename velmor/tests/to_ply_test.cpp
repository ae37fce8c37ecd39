// tools/velmor_to_ply.py: the PLY it writes holds exactly the points and
// triangles of the velmor file it reads, in text and binary alike, and a
// file it cannot resolve is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmor_kit.h"

namespace {

using testsupport::TempDir;
using velmorkit::Mesh;

// One PLY file read back: coordinates flattened three per vertex and triangle indices flattened
// three per face, ready to compare with the velmor data.
struct Ply {
    std::vector<double> xyz;
    std::vector<int32_t> tri;
};

// Reads the PLY layout the script writes: x, y, z doubles per vertex and a
// uchar count with int indices per face.
Ply ReadPly(const std::string& path)
{
    // The whole file is read as bytes and also copied into a string: the header is parsed from the
    // string, and the binary body is taken from the byte buffer at the same offset.
    std::vector<uint8_t> bytes = testsupport::ReadBytes(path);
    std::string text(bytes.begin(), bytes.end());
    const std::string end = "end_header\n";
    size_t body = text.find(end);
    EXPECT_NE(body, std::string::npos);
    std::istringstream head(text.substr(0, body));
    body += end.size();
    bool binary = false;
    // Each header line is tried against both element patterns, and only the pattern that matches
    // writes a count; a count stays -1 if its line is missing.
    long nv = -1, nf = -1;
    for (std::string line; std::getline(head, line);) {
        if (line == "format binary_little_endian 1.0") binary = true;
        sscanf(line.c_str(), "element vertex %ld", &nv);
        sscanf(line.c_str(), "element face %ld", &nf);
    }
    Ply ply;
    if (binary) {
        // Binary records are 24 bytes per vertex (three doubles) and 13 per face (a one-byte count
        // plus three int32). For example, 10 vertices and 6 faces need a body of exactly 240 + 78
        // = 318 bytes.
        EXPECT_EQ(text.size() - body, (size_t)(24 * nv + 13 * nf));
        ply.xyz.resize(3 * nv);
        // The vertex block is copied raw into the doubles, so the bitwise comparison in the test
        // sees exactly the bytes the script wrote.
        memcpy(ply.xyz.data(), bytes.data() + body, 24 * nv);
        for (long f = 0; f < nf; f++) {
            // Faces begin after the whole vertex block, and face f starts 13 * f bytes into the
            // face block.
            const uint8_t* p = bytes.data() + body + 24 * nv + 13 * f;
            EXPECT_EQ(p[0], 3);
            int32_t v[3];
            // The three indices start one byte into the record, so they sit unaligned; memcpy
            // reads them without an aligned int32 load.
            memcpy(v, p + 1, 12);
            ply.tri.insert(ply.tri.end(), v, v + 3);
        }
    } else {
        // Each strtod or strtol call skips leading whitespace, newlines included, and resumes
        // where the previous call stopped, so the line layout of the text body does not matter.
        const char* p = text.c_str() + body;
        char* next = nullptr;
        for (long i = 0; i < 3 * nv; i++, p = next) ply.xyz.push_back(strtod(p, &next));
        for (long f = 0; f < nf; f++) {
            // Every face must begin with the vertex count 3, in text as in binary.
            EXPECT_EQ(strtol(p, &next, 10), 3);
            p = next;
            for (int k = 0; k < 3; k++, p = next) ply.tri.push_back((int32_t)strtol(p, &next, 10));
        }
        // Only the final newline may follow the last face; any further token means the body holds
        // more numbers than the header counted.
        EXPECT_STREQ(p, "\n") << "text after the last face";
    }
    return ply;
}

// Appends the raw in-memory bytes of the values, in host layout, which is how these tests build
// velmor files by hand.
template <class T>
void Append(std::vector<uint8_t>* out, const std::vector<T>& values)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(values.data());
    out->insert(out->end(), p, p + values.size() * sizeof(T));
}

// The first vector is taken by value, so the caller's vector is left unchanged.
template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two created points over the square hole's four corners, with a different
// position in each block and values that text must carry to the last bit.
const std::vector<double> kRemeshed = {0.1, 1.0 / 3, -0.0, 1e-300, -2.5, 7.0};
// Each block holds two created points, three coordinates each, and the three blocks differ in
// every position so that picking the wrong block is caught.
const std::vector<double> kFaired = {0.2, 2.0 / 3, 1.5, 3.25, -2.0, 6.5};
const std::vector<double> kDraped = {0.3, 1.0 / 7, 1.75, 3.5, -1.5, 6.25};
// Six cap triangles over the hole's corners 0 to 3 and the created points 8 and 9, which come
// right after the eight wall points.
const std::vector<int32_t> kCapTri = {0, 1, 8, 1, 2, 8, 2, 9, 8, 2, 3, 9, 3, 0, 9, 0, 8, 9};

// Builds an output file by hand: the created-point count 2, the remeshed positions, the triangle
// count, the triangles, then the faired block for smooth and drape, and for drape the draped block
// plus one trailing double. The sizes are 128 bytes for remesh, 176 for smooth and 232 for drape.
std::vector<uint8_t> Output(velmorkit::Mode mode)
{
    std::vector<uint8_t> out;
    Append(&out, std::vector<int32_t>{2});
    Append(&out, kRemeshed);
    // The cast applies before the division: 18 indices / 3 gives a count of 6.
    Append(&out, std::vector<int32_t>{(int32_t)kCapTri.size() / 3});
    Append(&out, kCapTri);
    if (mode != velmorkit::Mode::kRemesh) Append(&out, kFaired);
    if (mode == velmorkit::Mode::kDrape) Append(&out, Concat(kDraped, {0.75}));
    return out;
}

// Runs the script with python3 found through env, from the source tree that the build passes in as
// MESHTOOLS_SOURCE_DIR.
testsupport::RunResult ToPly(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/env", "python3",
                                     std::string(MESHTOOLS_SOURCE_DIR) + "/tools/velmor_to_ply.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run(argv);
}

TEST(VelmorToPly, WritesTheFileItReads)
{
    using velmorkit::Mode;
    const Mesh mesh = velmorkit::SquareHole();
    // Eight wall points are what make the created points' indices 8 and 9, as kCapTri uses them.
    ASSERT_EQ(mesh.np(), 8);
    TempDir dir;
    const std::string in = dir.file("in.bin");
    velmorkit::WriteInput(in, mesh);
    // The file name drops the mode word's first two characters; the cases below read these files
    // as remesh.bin, smooth.bin and drape.bin.
    for (Mode mode : {Mode::kRemesh, Mode::kSmooth, Mode::kDrape})
        testsupport::WriteBytes(dir.file(std::string(velmorkit::ModeWord(mode) + 2) + ".bin"), Output(mode));

    // One conversion: the file read, the extra flags, and the created points and triangles the PLY
    // must hold.
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the file and the PLY path
        const char* file;
        std::vector<double> created;  // after the wall points
        std::vector<int32_t> tri;
    };
    // An input file yields only its wall points and, by default, the wall and cap triangles. An
    // output file yields the wall points followed by one created block and, by default, only its
    // cap triangles. Each mode's default block is its own, and --positions picks a different one.
    const Case cases[] = {
        {"input, both", {}, "in.bin", {}, Concat(mesh.faces, mesh.cap)},
        {"input, wall", {"--faces", "wall"}, "in.bin", {}, mesh.faces},
        {"input, cap", {"--faces", "cap"}, "in.bin", {}, mesh.cap},
        {"remesh output", {"--input", in}, "remesh.bin", kRemeshed, kCapTri},
        {"smooth output", {"--input", in}, "smooth.bin", kFaired, kCapTri},
        {"drape output", {"--input", in}, "drape.bin", kDraped, kCapTri},
        {"drape output, faired", {"--input", in, "--positions", "faired"}, "drape.bin", kFaired, kCapTri},
        {"drape output, remeshed", {"--input", in, "--positions", "remeshed"}, "drape.bin", kRemeshed, kCapTri},
        {"smooth output with the wall", {"--input", in, "--faces", "both"}, "smooth.bin", kFaired,
         Concat(mesh.faces, kCapTri)},
    };
    // Each case runs in both text and binary, and every run overwrites the same out.ply.
    for (const Case& c : cases)
        for (bool binary : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", text"));
            std::vector<std::string> args = {dir.file(c.file), dir.file("out.ply")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (binary) args.push_back("--binary");
            testsupport::RunResult r = ToPly(args);
            ASSERT_EQ(r.status, 0) << r.err;
            Ply ply = ReadPly(dir.file("out.ply"));
            // Wall points always come first, so created points keep the indices that kCapTri gives
            // them.
            std::vector<double> want = Concat(mesh.points, c.created);
            ASSERT_EQ(ply.xyz.size(), want.size());
            // Bits, not values: -0.0 and 1e-300 must survive the text.
            EXPECT_EQ(memcmp(ply.xyz.data(), want.data(), want.size() * 8), 0);
            EXPECT_EQ(ply.tri, c.tri);
        }
}

// Each bad invocation must exit with status 2, print a message containing the expected text, and
// leave no PLY behind.
TEST(VelmorToPly, RefusesWhatItCannotResolve)
{
    TempDir dir;
    const std::string in = dir.file("in.bin"), small = dir.file("small.bin");
    velmorkit::WriteInput(in, velmorkit::SquareHole());
    // Three wall points: the output's created points would start at 3, so
    // its indices 8 and 9 lie past them.
    Mesh tiny;
    // Three wall points put the created points at indices 3 and 4, so the valid range is [0, 5)
    // and the output's indices 8 and 9 fall outside it.
    tiny.points = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    tiny.faces = {0, 1, 2};
    tiny.contour = {0, 1, 2};
    tiny.cap = {0, 1, 2};
    velmorkit::WriteInput(small, tiny);
    const std::string remesh = dir.file("remesh.bin"), drape = dir.file("drape.bin");
    testsupport::WriteBytes(remesh, Output(velmorkit::Mode::kRemesh));
    std::vector<uint8_t> cut = Output(velmorkit::Mode::kDrape);
    // Dropping one byte gives 231 bytes, which matches none of the three mode lengths.
    cut.pop_back();
    testsupport::WriteBytes(drape, cut);
    std::vector<uint8_t> short_input = testsupport::ReadBytes(in);
    // Trims the last four bytes of a valid input, which the expected message places inside the cap
    // triangles.
    short_input.resize(short_input.size() - 4);
    testsupport::WriteBytes(dir.file("short.bin"), short_input);

    struct Case { const char* name; std::vector<std::string> args; const char* says; };
    // Reading an output as an input is only checked for the script's message prefix, not for a
    // specific reason.
    const Case cases[] = {
        {"output read as an input", {remesh, dir.file("x.ply")}, "velmor_to_ply: "},
        {"positions the mode did not write", {remesh, dir.file("x.ply"), "--input", in, "--positions", "faired"},
         "no faired positions"},
        {"input of another run", {remesh, dir.file("x.ply"), "--input", small}, "outside [0, 5)"},
        {"length of no mode", {drape, dir.file("x.ply"), "--input", in}, "fit no mode"},
        {"input cut short", {dir.file("short.bin"), dir.file("x.ply")}, "cap triangles cut short"},
        {"missing file", {dir.file("none.bin"), dir.file("x.ply")}, "none.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RunResult r = ToPly(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // x.ply is never written by any case, so this check applies to every refusal.
        EXPECT_FALSE(testsupport::FileExists(dir.file("x.ply")));
    }
}

}  // namespace
