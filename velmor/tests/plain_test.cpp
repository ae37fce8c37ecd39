// The remesher's fast flip sweeps and collapse sub-passes against the plain
// ones, step by step over whole passes, on random caps with and without the
// rows a remeshing meets only in broken inputs, on one thread and on teams.
#include "remesh/collapse.h"
#include "remesh/flip.h"
#include "remesh/plain.h"
#include "remesh/split.h"
#include "remesh/tuning.h"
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

enum Rows { kSound, kRepeatedCorners, kDoubledTriangles, kUnnamedPoints };

// Every k-th row also listed with a corner twice, or once more wound the
// other way: rows that a sub-pass drops without merging, and sides of more
// than two rows. Or 3000 k points that no row names, as merges leave them
// until the compaction: the store spans far more vertices than the rows.
RandomCap with_rows(RandomCap cap, Rows rows, size_t k)
{
    const size_t nt = cap.tri.size() / 3;
    if (rows == kUnnamedPoints) {
        const std::vector<double> named = cap.xyz;
        while (cap.xyz.size() < named.size() + 9000 * k) cap.xyz.insert(cap.xyz.end(), named.begin(), named.end());
        return cap;
    }
    for (size_t t = 0; rows != kSound && t < nt; t += k) {
        const int32_t x = cap.tri[3 * t], y = cap.tri[3 * t + 1], z = cap.tri[3 * t + 2];
        if (rows == kRepeatedCorners) cap.tri.insert(cap.tri.end(), {x, x, y});
        else cap.tri.insert(cap.tri.end(), {y, x, z});
    }
    return cap;
}

// Passes of the remeshing on a fast and a plain copy of the cap: a split
// phase when asked (the same code for both), a flip phase, the collapse
// phase and a flip phase that starts from the rows the collapse left; the
// stores must agree after every step. Adds the merges and flips made.
void run_passes(const RandomCap& cap, double t, bool split, int passes, int64_t* merges, int64_t* flips)
{
    Cap fast(cap, t), plain(cap, t);
    const int32_t np = cap.np;
    row_origins from;
    auto flip_phase = [&]() {
        flip_phase_begin(from);
        for (int i = 0; i < g_par.flip_passes; i++) {
            int64_t r_fast = 0, r_plain = 0;
            const int64_t f_fast = flip_pass(&fast.vs, &fast.ts, &fast.ks, np, &r_fast);
            const int64_t f_plain = flip_pass_plain(&plain.vs, &plain.ts, &plain.ks, np, &r_plain);
            ASSERT_EQ(f_fast, f_plain);
            ASSERT_EQ(r_fast, r_plain);
            expect_same_stores(fast, plain);
            *flips += f_fast;
            if (f_fast == 0) break;
        }
        flip_phase_end();
    };
    for (int pass = 0; pass < passes && !testing::Test::HasFailure(); pass++) {
        if (split) {
            const int64_t k = split_phase(&fast.vs, &fast.ts, &fast.bd, &fast.ks);
            ASSERT_EQ(split_phase(&plain.vs, &plain.ts, &plain.bd, &plain.ks), k);
            expect_same_stores(fast, plain);
        }
        from = {};
        flip_phase();
        collapse_counts cf{}, cp{};
        collapse_phase(&fast.vs, &fast.ts, &fast.bd, np, &cf);
        collapse_phase_plain(&plain.vs, &plain.ts, &plain.bd, np, &cp);
        ASSERT_EQ((std::vector<int64_t>{cf.collapses, cf.topo, cf.geo, cf.len}),
                  (std::vector<int64_t>{cp.collapses, cp.topo, cp.geo, cp.len}));
        expect_same_stores(fast, plain);
        *merges += cf.collapses;
        from = collapse_row_origins();
        flip_phase();
    }
    split_release();
    flip_release();
    collapse_release();
}

}  // namespace

// The fast stores must equal the plain ones after every step of whole passes.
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
                int64_t merges = 0, flips = 0;
                run_passes(cap, 2.6 / n, false, 4, &merges, &flips);
                EXPECT_GT(merges, 0);
                EXPECT_GT(flips, 0);
            }
    omp_set_num_threads(omp_get_num_procs());
}

// With the sizes at which the fast paths start lowered to a few items, the
// team loops, team judges, patches, carries and kept decisions all run on
// small caps, and must still give the plain steps' stores. A check build
// counts every path and asks that each ran.
TEST(PlainReference, EveryFastPathRunsOnSmallCapsAndMatchesThePlainOnes)
{
    Params keep;
    const remesh_tuning tuned = g_tune;
    g_par.grad = 0;
#ifdef VELMOR_CHECK
    g_paths = remesh_paths{};
#endif
    const Rows kinds[] = {kSound, kRepeatedCorners, kDoubledTriangles, kUnnamedPoints};
    const int64_t shares[] = {1, 4, 50};
    int64_t merges = 0, flips = 0;
    // Teams of two and three take every team path; larger ones only wait
    // longer for each other on a loaded machine.
    for (int threads : {1, 2, 3})
        for (uint32_t seed = 1; seed <= 12; seed++) {
            SCOPED_TRACE(std::to_string(threads) + " threads, seed " + std::to_string(seed));
            omp_set_num_threads(threads);
            g_tune.team_min = 16;
            g_tune.flip_judge_min = 8;
            g_tune.collapse_judge_min = 8;
            g_tune.judge_run = 1 + seed % 3;
            g_tune.walk_step = 1 + seed % 4;
            g_tune.carry_share = shares[seed % 3];
            const int n = 6 + (int)seed % 4;
            const RandomCap cap = with_rows(velmorkit::RandomGridCap(n, 40 + seed, 0.03), kinds[seed % 4], 5);
            // Targets under the spacing: the splits refine the cap, and the
            // collapses then thin the crowded points the splits leave.
            run_passes(cap, 0.45 / n, true, 4, &merges, &flips);
            if (HasFailure()) break;
        }
    g_tune = tuned;
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_GT(merges, 0);
    EXPECT_GT(flips, 0);
#ifdef VELMOR_CHECK
    const remesh_paths ran = g_paths;
    const std::pair<const char*, int64_t> paths[] = {
        {"split on the team", ran.split_team},
        {"flip records built", ran.flip_build},
        {"flip records built on the team", ran.flip_build_team},
        {"flip records patched", ran.flip_patch},
        {"flip records patched with the team", ran.flip_patch_team},
        {"flip records carried over a collapse", ran.flip_carry},
        {"flip carry refused", ran.flip_carry_refused},
        {"flip patch given up", ran.flip_patch_failed},
        {"flip record in the overflow area", ran.flip_overflow},
        {"flip decision kept", ran.flip_kept},
        {"flip records judged on the team", ran.flip_prejudged},
        {"flip areas in vector lanes", ran.flip_lanes},
        {"collapse lists on the team", ran.collapse_adjacency_team},
        {"collapse candidates on the team", ran.collapse_candidates_team},
        {"collapse rebuild on the team", ran.collapse_rebuild_team},
        {"collapse verdict judged ahead", ran.collapse_judged_ahead},
        {"collapse verdict kept", ran.collapse_kept},
        {"collapse fan in vector lanes", ran.collapse_fan_lanes},
    };
    for (const auto& [name, count] : paths) {
        printf("  %-40s %lld\n", name, (long long)count);
        EXPECT_GT(count, 0) << name;
    }
#endif
}
