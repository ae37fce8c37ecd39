// The remesher's fast flip sweeps and collapse sub-passes against the plain
// ones, step by step over whole passes, on random caps with and without the
// rows a remeshing meets only in broken inputs, on one thread and on teams.
#include "remesh/collapse.h"
#include "remesh/flip.h"
#include "remesh/plain.h"
#include "core/edgetab.h"
#include "core/params.h"
#include "core/stores.h"
#include "core/targets.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velmor_stores.h"

namespace {

using velmorkit::Params;
using velmorkit::RandomCap;

// A cap's stores, key set and border; created points (index np on) start at
// target t, and a refilled target is the base (grad 0, no ceiling).
struct Cap : velmorkit::OwnedStores {
    RandomCap cap;
    border bd{};

    Cap(const RandomCap& c, double t) : cap(c)
    {
        const int64_t nv = (int64_t)cap.xyz.size() / 3;
        velmorkit::LoadPoints(&vs, cap.xyz.data(), nv);
        for (int64_t v = 0; v < nv; v++) vs.targ[v] = vs.base[v] = t;
        velmorkit::LoadRows(&ts, cap.tri, tris_capacity_for((int64_t)cap.tri.size() / 3));
        keyset_build(&ks, cap.contour.data(), (int32_t)cap.contour.size());
        bd.n = (int32_t)cap.contour.size();
        bd.contour = cap.contour.data();
        bd.points = cap.xyz.data();
        bd.targ = nullptr;
        bd.ceiling = 1e9;
    }
};

// Everything a step leaves that a later step or the output reads.
void expect_same_stores(const Cap& fast, const Cap& plain)
{
    ASSERT_EQ(fast.vs.n, plain.vs.n);
    ASSERT_EQ(fast.ts.n, plain.ts.n);
    EXPECT_EQ(memcmp(fast.vs.xyz, plain.vs.xyz, 3 * sizeof(double) * fast.vs.n), 0);
    EXPECT_EQ(memcmp(fast.vs.targ, plain.vs.targ, sizeof(double) * fast.vs.n), 0);
    EXPECT_EQ(memcmp(fast.vs.base, plain.vs.base, sizeof(double) * fast.vs.n), 0);
    EXPECT_EQ(std::vector<int32_t>(fast.ts.tri, fast.ts.tri + 3 * fast.ts.n),
              std::vector<int32_t>(plain.ts.tri, plain.ts.tri + 3 * plain.ts.n));
}

enum Rows { kSound, kRepeatedCorners, kDoubledTriangles };

// Every k-th row also listed with a corner twice, or once more wound the
// other way: rows that a sub-pass drops without merging, and sides of more
// than two rows.
RandomCap with_rows(RandomCap cap, Rows rows, size_t k)
{
    const size_t nt = cap.tri.size() / 3;
    for (size_t t = 0; rows != kSound && t < nt; t += k) {
        const int32_t x = cap.tri[3 * t], y = cap.tri[3 * t + 1], z = cap.tri[3 * t + 2];
        if (rows == kRepeatedCorners) cap.tri.insert(cap.tri.end(), {x, x, y});
        else cap.tri.insert(cap.tri.end(), {y, x, z});
    }
    return cap;
}

}  // namespace

// Each pass: a flip phase, the collapse phase, and a flip phase that starts
// from the rows the collapse left, as the remeshing runs them; the fast
// stores must equal the plain ones after every step.
TEST(PlainReference, FastStepsMatchThePlainOnesOverWholePasses)
{
    Params keep;
    g_par.grad = 0;
    struct Case {
        const char* name;
        Rows rows;
        size_t every;
    };
    const Case cases[] = {{"sound", kSound, 1},
                          {"repeated corners", kRepeatedCorners, 7},
                          {"doubled triangles", kDoubledTriangles, 11}};
    for (const Case& c : cases)
        for (int threads : {1, 2, 8})
            for (uint32_t seed = 1; seed <= 6; seed++) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads, seed " +
                             std::to_string(seed));
                omp_set_num_threads(threads);
                const int n = 14 + (int)seed % 5;
                const RandomCap cap = with_rows(velmorkit::RandomGridCap(n, seed, 0.02), c.rows, c.every);
                // Spacing 1 / n: about half the edges are merge candidates.
                const double t = 2.6 / n;
                Cap fast(cap, t), plain(cap, t);
                const int32_t np = cap.np;
                int64_t merges = 0, flips = 0;
                const int32_t* origin = nullptr;
                int64_t rows_before = -1;
                auto flip_phase = [&]() {
                    flip_phase_begin(origin, rows_before);
                    for (int i = 0; i < g_par.flip_passes; i++) {
                        int64_t r_fast = 0, r_plain = 0;
                        const int64_t f_fast = flip_pass(&fast.vs, &fast.ts, &fast.ks, np, &r_fast);
                        const int64_t f_plain = flip_pass_plain(&plain.vs, &plain.ts, &plain.ks, np, &r_plain);
                        ASSERT_EQ(f_fast, f_plain);
                        ASSERT_EQ(r_fast, r_plain);
                        expect_same_stores(fast, plain);
                        flips += f_fast;
                        if (f_fast == 0) break;
                    }
                    flip_phase_end();
                };
                for (int pass = 0; pass < 4 && !HasFailure(); pass++) {
                    origin = nullptr;
                    rows_before = -1;
                    flip_phase();
                    collapse_counts cf{}, cp{};
                    collapse_phase(&fast.vs, &fast.ts, &fast.bd, np, &cf);
                    collapse_phase_plain(&plain.vs, &plain.ts, &plain.bd, np, &cp);
                    ASSERT_EQ((std::vector<int64_t>{cf.collapses, cf.topo, cf.geo, cf.len}),
                              (std::vector<int64_t>{cp.collapses, cp.topo, cp.geo, cp.len}));
                    expect_same_stores(fast, plain);
                    merges += cf.collapses;
                    origin = collapse_row_origin(&rows_before);
                    flip_phase();
                }
                flip_release();
                collapse_release();
                EXPECT_GT(merges, 0);
                EXPECT_GT(flips, 0);
            }
    omp_set_num_threads(omp_get_num_procs());
}
