// Split phase of the remeshing passes.
#pragma once

#include <cstdint>

#include "core/edgetab.h"
#include "core/stores.h"
#include "core/targets.h"

// Splits every long non-contour edge at its midpoint, refills the new
// points' targets and rebuilds the faces; returns the number split.
// Its edge list and table stay from pass to pass, grown to the largest mesh,
// until split_release frees them.
int64_t split_phase(verts* vs, tris* ts, const border* bd, const keyset* ks);

// Relative bound under which a triangle's area counts as vanishing: twice its
// area below kSplitVanish times its longest side squared.
constexpr double kSplitVanish = 1e-6;

// The sides of triangle (p0, p1, p2) that must not split, as bits 0, 1, 2
// for sides (p0, p1), (p1, p2), (p2, p0): all three when the halving would
// take the triangle from above the vanishing bound to below it; a side whose
// midpoint is the opposite corner.
int split_refusals(const double* p0, const double* p1, const double* p2);
void split_release();
