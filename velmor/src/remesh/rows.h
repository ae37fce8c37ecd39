// Reading a triangle row (three corner indices, in winding order).
#pragma once

#include <cstdint>

static inline bool row_has(const int32_t* row, int32_t v)
{
    return row[0] == v || row[1] == v || row[2] == v;
}

// The first corner of row that is neither a nor b, or -1.
static inline int32_t apex(const int32_t* row, int32_t a, int32_t b)
{
    for (int i = 0; i < 3; i++)
        if (row[i] != a && row[i] != b) return row[i];
    return -1;
}

// True when row holds x directly followed by y in its cyclic order.
static inline bool row_runs(const int32_t* row, int32_t x, int32_t y)
{
    return (row[0] == x && row[1] == y) || (row[1] == x && row[2] == y) ||
           (row[2] == x && row[0] == y);
}
