// Quality flips of the cap's shared diagonals.
#pragma once

#include <cstdint>

#include "core/edgetab.h"
#include "core/stores.h"
#include "remesh/row_origins.h"

// One flip sweep; returns flips, sets *refusals to deviation refusals.
int64_t flip_pass(verts* vs, tris* ts, const keyset* ks, int32_t np, int64_t* refusals);
// Opens a flip phase: until the next one (or flip_release) positions do not
// move and rows change only by flip_pass, so its calls may reuse decisions.
// After a collapse, where its rows came from lets one thread patch the last
// phase's records.
void flip_phase_begin(row_origins from = {});
// Closes the flip phase: the next call starts from the rows again, but the
// tables keep their room for it.
void flip_phase_end();
// The area, angle and deviation tests of the flip that turns the rows t0 =
// (P, Q, C) and t1 (up to rotation) into (P, D, C) and (D, Q, C), against
// the deviation tolerance tol (mm): what the sweep decides, computed alone.
enum : uint8_t { flip_refused, flip_deviates, flip_flips };
uint8_t flip_verdict_of(const double* P, const double* Q, const double* C, const double* D,
                        const double* const t0[3], const double* const t1[3], double tol);
// Frees the table and caches that flip_pass keeps between its calls.
void flip_release();
