// Vertex and triangle stores: checked growth, capacities of 1024 times a
// power of two, and their set-up from the input file.
#include "core/stores.h"

#include "core/fail.h"
#include "core/params.h"

#include <cstdlib>
#include <cstring>

// Example: from cap 0, need 3000 goes 2048 then 4096; from cap 1024, need 1500 gives 2048.
void verts_reserve(verts* v, int64_t need)
{
    if (v->cap >= need) return;
    int64_t c;
    if (v->cap == 0) {
        c = 1024;
        if (need > 1024) {
            c = 2048;
            while (need > c) c *= 2;
        }
    } else {
        c = v->cap * 2;
        while (need > c) c *= 2;
    }
    // 24 bytes hold a vertex's three coordinates; xrealloc keeps the old contents, and all three
    // arrays end at the same capacity c.
    v->xyz = (double*)xrealloc(v->xyz, (size_t)c * 24);
    v->targ = (double*)xrealloc(v->targ, (size_t)c * 8);
    v->base = (double*)xrealloc(v->base, (size_t)c * 8);
    v->cap = c;
}

int64_t tris_capacity_for(int64_t need)
{
    int64_t c = 1024;
    while (c < need) c *= 2;
    return c;
}

// Holds at most one replaced triangle array; cap counts triangles, not bytes.
static struct {
    int32_t* tri;
    int64_t cap;
} spare;

int32_t* tris_take_spare(int64_t cap)
{
    if (spare.tri && spare.cap >= cap) {
        int32_t* tri = spare.tri;
        // Emptied on hand-over so the block has a single owner and is never freed twice.
        spare = {};
        return tri;
    }
    // A spare that is too small is freed before the new block is requested, so both never live at
    // once.
    tris_release_spare();
    // 12 bytes a triangle, and no byte count that wraps.
    const size_t bytes = cap < 0 || (uint64_t)cap > SIZE_MAX / 12 ? SIZE_MAX : (size_t)cap * 12;
    return (int32_t*)xrealloc(nullptr, bytes);
}

void tris_keep_spare(int32_t* tri, int64_t cap)
{
    // The larger array is the one kept: a spare that already holds cap triangles wins and the
    // handed-over array is freed.
    if (spare.tri && spare.cap >= cap) {
        free(tri);
        return;
    }
    free(spare.tri);
    spare = {tri, cap};
}

void tris_release_spare()
{
    free(spare.tri);
    spare = {};
}

void stores_setup(verts* vs, tris* ts, const input* in)
{
    *vs = verts{};
    verts_reserve(vs, (int64_t)in->np + 16);
    memcpy(vs->xyz, in->points, (size_t)in->np * 24);
    for (int64_t i = 0; i < in->np; i++) {
        vs->targ[i] = g_par.rim;
        vs->base[i] = g_par.rim;
    }
    vs->n = in->np;

    *ts = tris{};
    // Example: m = 1010 asks for 1026 and gets 2048.
    ts->cap = tris_capacity_for((int64_t)in->m + 16);
    ts->tri = (int32_t*)xrealloc(nullptr, (size_t)ts->cap * 12);
    memcpy(ts->tri, in->cap, (size_t)in->m * 12);
    ts->n = in->m;
}
