// Self-checks of the remesher's fast paths, compiled into check builds
// (VELMOR_CHECK): a copy of the stores for the plain path to run on, and a
// comparison that ends the run at the first difference.
#pragma once

#include <cstdint>

#include "core/stores.h"

// Prints "velmor check: <message>" on stderr and aborts: a fast path and
// its reference disagree, which no input may cause.
[[noreturn]] void check_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Stores of their own with the same vertices and rows; false, with nothing
// copied, for counts no store can hold (the step then fails alone).
struct check_copy {
    verts vs;
    tris ts;
};
bool check_copy_take(check_copy* c, const verts* vs, const tris* ts);
void check_copy_free(check_copy* c);
// The copy's vertices (positions, targets, bases, bit for bit) and rows must
// be those of vs and ts; what names the step.
void check_same(const check_copy* c, const verts* vs, const tris* ts, const char* what);
