// What a collapse phase hands the next flip phase: where each row now was
// when the collapse phase began, so that the flip can carry the records it
// kept over the collapse instead of building them anew.
//
// The collapse phase guarantees, and the flip's carry relies on:
// - rows are only dropped, never added: rows_before is at least the row
//   count now, and each row now came from one row then, in the same order;
// - at[t] is that row's index o then, or ~o when the row was renamed or one
//   of its corners moved: a row given as o has the corners it had, where
//   they were;
// - at null with rows_before set: no row changed (row t was row t);
// - rows_before -1: nothing to carry (a team ran the phase, which keeps no
//   origins, or no collapse came before).
// Lifetime: at points into the collapse's work arrays. It holds until the
// next collapse sub-pass or collapse_release; the flip phase reads it in its
// first call only.
#pragma once

#include <cstdint>

struct row_origins {
    const int32_t* at = nullptr;
    int64_t rows_before = -1;
};
