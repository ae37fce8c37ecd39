// Writes the example input of the README: one of the test kit's fixtures.
// usage: velmor_example out.bin [cylinder|disc|square|random SEED]
// random: a disc or cylinder of seeded size and segment count whose rim
// wanders in radius and height, the same file for the same seed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>

#include "velmor_kit.h"

static velmorkit::Mesh random_rim(unsigned long seed)
{
    std::mt19937 rng((uint32_t)seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double r = 3 + 9 * unit(rng);
    const int segments = 8 + (int)(rng() % 41);
    const int rows = 1 + (int)(rng() % 3);
    const bool cylinder = rng() % 2;
    velmorkit::Mesh mesh = cylinder ? velmorkit::Cylinder(r, segments, r, rows)
                                    : velmorkit::Disc(r, segments, r + 4, rows);
    // Each angle's points move out or in together; the contour (the first
    // ring) also moves up or down, so the cap is not flat.
    const double wobble = 0.25 * unit(rng), lift = 0.2 * r * unit(rng);
    for (int i = 0; i < segments; i++) {
        const double scale = 1 + wobble * (2 * unit(rng) - 1), dz = lift * (2 * unit(rng) - 1);
        for (size_t p = (size_t)i; p < mesh.points.size() / 3; p += (size_t)segments) {
            mesh.points[3 * p] *= scale;
            mesh.points[3 * p + 1] *= scale;
            if ((int)p < segments) mesh.points[3 * p + 2] += dz;
        }
    }
    return mesh;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: velmor_example out.bin [cylinder|disc|square|random SEED]\n");
        return 2;
    }
    const char* shape = argc > 2 ? argv[2] : "cylinder";
    velmorkit::Mesh mesh;
    if (strcmp(shape, "cylinder") == 0) mesh = velmorkit::Cylinder();
    else if (strcmp(shape, "disc") == 0) mesh = velmorkit::Disc();
    else if (strcmp(shape, "square") == 0) mesh = velmorkit::SquareHole();
    else if (strcmp(shape, "random") == 0 && argc > 3) mesh = random_rim(strtoul(argv[3], nullptr, 10));
    else {
        fprintf(stderr, "velmor_example: unknown shape %s\n", shape);
        return 2;
    }
    try {
        velmorkit::WriteInput(argv[1], mesh);
    } catch (const std::exception& e) {
        fprintf(stderr, "velmor_example: %s\n", e.what());
        return 2;
    }
    return 0;
}
