// Sizes at which the remesher's fast paths start, and in check builds a
// count of how often each path ran. Every size is chosen for speed alone:
// the output is the same bytes whatever they are, so tests lower them to
// run the team paths, patches and carries on small caps.
#pragma once

#include <cstdint>

struct remesh_tuning {
    // Loops of split, flip and collapse over fewer items run on the calling
    // thread: waking a sleeping team costs more than that many items take.
    int64_t team_min = 1 << 15;
    // A flip record's area, angle and deviation tests cost up to a
    // microsecond, a collapse candidate's about as much: a few thousand pay
    // for a team of judges.
    int64_t flip_judge_min = 4096;
    int64_t collapse_judge_min = 2048;
    // The collapse judges claim runs of judge_run candidates; the walker
    // tells how far it has come every walk_step candidates, and the judges
    // start past that.
    int64_t judge_run = 64;
    int64_t walk_step = 64;
    // A collapse that changed more than one row in carry_share leaves the
    // next flip phase a full build: patching that many rows costs more.
    int64_t carry_share = 4;
};
inline remesh_tuning g_tune;

#ifdef VELMOR_CHECK
// How often each fast path ran since the counts were last cleared.
struct remesh_paths {
    int64_t split_team;             // split phase on the team
    int64_t flip_build, flip_build_team;  // records built from the rows
    int64_t flip_patch, flip_patch_team;  // records patched after the last call's flips
    int64_t flip_carry, flip_carry_refused;  // records carried over a collapse, or built anew
    int64_t flip_patch_failed;      // a patch that left a full build
    int64_t flip_overflow;          // a patch record in the overflow area
    int64_t flip_kept;              // a decision kept from an earlier call of the phase
    int64_t flip_prejudged;         // records judged side by side by a team
    int64_t flip_lanes;             // the new rows' areas taken in vector lanes
    int64_t collapse_adjacency_team, collapse_candidates_team, collapse_rebuild_team;
    int64_t collapse_judged_ahead;  // a verdict a team judge made before the walk came
    int64_t collapse_kept;          // a verdict kept from the last sub-pass
    int64_t collapse_fan_lanes;     // neighbours of a fan found in vector lanes
};
inline remesh_paths g_paths;
#define REMESH_PATH(name) __atomic_fetch_add(&g_paths.name, 1, __ATOMIC_RELAXED)
#else
#define REMESH_PATH(name) ((void)0)
#endif
