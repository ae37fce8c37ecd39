// The plain statement of the flip sweep and the collapse sub-pass, the
// reference the fast paths are held against: one thread, an edge table
// filled side by side, adjacency from one sort of directed sides, candidates
// from the distinct edges, every candidate judged where the walk reaches it.
// The tests themselves are the fast paths' own (flip_verdict_of,
// collapse_judge), so a change of criterion reaches both.
#include "remesh/plain.h"

#include "core/alloc.h"
#include "core/fail.h"
#include "core/params.h"
#include "core/sort.h"
#include "remesh/flip.h"
#include "remesh/rows.h"

#include <cmath>
#include <cstdlib>
#include <cstring>


int64_t flip_pass_plain(verts* vs, tris* ts, const keyset* ks, int32_t np, int64_t* refusals)
{
    enum { kFace0, kFace1, kSides, kLive };
    *refusals = 0;
    int32_t* tri = ts->tri;
    const double* xyz = vs->xyz;
    auto pos = [&](int32_t v) { return xyz + 3 * (int64_t)v; };
    // Each flip adds at most one key to the 3 nt sides: within the room.
    edgetab recs;
    edgetab_init(&recs, 3 * ts->n);
    for (int64_t t = 0; t < ts->n; t++)
        for (int s = 0; s < 3; s++) {
            int32_t fresh = 0;
            const int32_t* r = tri + 3 * t;
            int32_t* e = edgetab_get(&recs, edge_key(r[s], r[s == 2 ? 0 : s + 1]), &fresh)->data;
            if (fresh) e[kLive] = 1;
            if (e[kSides] < 2) e[kFace0 + e[kSides]] = (int32_t)t;
            e[kSides]++;
        }
    int64_t flips = 0;
    // Edges the flips create are appended, visited and passed over (no sides).
    for (int64_t u = 0; u < recs.nused; u++) {
        const uint64_t key = recs.slots[recs.used[u]].key;
        int32_t* e = recs.slots[recs.used[u]].data;
        if (e[kSides] != 2) continue;
        if (keyset_has(ks, key)) continue;
        const int32_t a = (int32_t)((key - 1) >> 32), b = (int32_t)((key - 1) & 0xffffffffu);
        if (b < np) continue;
        int32_t* r0 = tri + 3 * (int64_t)e[kFace0];
        int32_t* r1 = tri + 3 * (int64_t)e[kFace1];
        // A record made stale by an earlier flip of the sweep fails here.
        if (!row_has(r0, a) || !row_has(r0, b) || !row_has(r1, a) || !row_has(r1, b)) continue;
        const int32_t c = apex(r0, a, b), d = apex(r1, a, b);
        if (c < 0 || d < 0 || c == d) continue;
        const edge_slot* cd = edgetab_find(&recs, edge_key(c, d));
        if (cd && cd->data[kLive] == 1) continue;
        if ((c > d ? c : d) < np) continue;
        const int32_t p = row_runs(r0, a, b) ? a : b, q = p == a ? b : a;
        // Rows that run the edge the same way are wound against each other:
        // the new rows would turn one of them over.
        if (!row_runs(r1, q, p)) continue;
        int32_t lo = p < q ? p : q;
        if (c < lo) lo = c;
        if (d < lo) lo = d;
        const double tol = lo < np ? g_par.dev_rim : g_par.dev_in;
        const double* t0[3] = {pos(r0[0]), pos(r0[1]), pos(r0[2])};
        const double* t1[3] = {pos(r1[0]), pos(r1[1]), pos(r1[2])};
        const uint8_t verdict = flip_verdict_of(pos(p), pos(q), pos(c), pos(d), t0, t1, tol);
        if (verdict == flip_refused) continue;
        if (verdict == flip_deviates) {
            (*refusals)++;
            continue;
        }
        r0[0] = p; r0[1] = d; r0[2] = c;
        r1[0] = d; r1[1] = q; r1[2] = c;
        e[kLive] = 0;
        int32_t fresh = 0;
        // A new edge keeps no sides (zeroed); one flipped away and made again
        // keeps its old record, already passed.
        edgetab_get(&recs, edge_key(c, d), &fresh)->data[kLive] = 1;
        flips++;
    }
    edgetab_free(&recs);
    return flips;
}

// A triangle enters the lists only when all its corners are in the store.
static inline bool tri_in(const int32_t* c, int64_t nv)
{
    for (int j = 0; j < 3; j++)
        if (c[j] < 0 || c[j] >= nv) return false;
    return true;
}

// Room for k x n + 1 records of size bytes, or null, also when that count
// does not fit in memory's address range.
static void* alloc_room(int64_t n, int64_t k, size_t size)
{
    if (n < 0 || n > (INT64_MAX - 1) / k) return nullptr;
    return try_alloc(k * n + 1, size);
}

int64_t collapse_subpass_plain(verts* vs, tris* ts, const border* bd, int32_t np, collapse_counts* cnt)
{
    const int64_t nv = vs->n, nt = ts->n;
    if (nv <= 0 || nv > INT32_MAX || nt <= 0) return 0;
    const int32_t* tri = ts->tri;

    // Triangles of each vertex, ascending.
    int64_t* vf_start = (int64_t*)try_alloc(nv + 1, sizeof(int64_t), true);
    int32_t* vf_face = (int32_t*)alloc_room(nt, 3, sizeof(int32_t));
    if (!vf_start || !vf_face) die_memory("vf");
    int64_t* fill = (int64_t*)try_alloc(nv, sizeof(int64_t), true);
    if (!fill) die_memory("vf");
    for (int64_t t = 0; t < nt; t++)
        if (tri_in(tri + 3 * t, nv))
            for (int j = 0; j < 3; j++) vf_start[tri[3 * t + j] + 1]++;
    for (int64_t v = 0; v < nv; v++) vf_start[v + 1] += vf_start[v];
    for (int64_t t = 0; t < nt; t++)
        if (tri_in(tri + 3 * t, nv))
            for (int j = 0; j < 3; j++) {
                const int32_t v = tri[3 * t + j];
                vf_face[vf_start[v] + fill[v]++] = (int32_t)t;
            }
    free(fill);

    // Neighbours of each vertex, ascending and distinct: the directed sides
    // of every triangle, sorted, repeats dropped.
    pair* pairs = (pair*)alloc_room(nt, 6, sizeof(pair));
    int64_t* nb_start = (int64_t*)try_alloc(nv + 1, sizeof(int64_t), true);
    if (!pairs || !nb_start) die_memory("nb");
    int64_t npair = 0;
    for (int64_t t = 0; t < nt; t++) {
        const int32_t* c = tri + 3 * t;
        if (!tri_in(c, nv)) continue;
        const int32_t A = c[0], B = c[1], C = c[2];
        for (const pair& s : {pair{A, B}, pair{B, A}, pair{B, C}, pair{C, B}, pair{C, A}, pair{A, C}})
            pairs[npair++] = s;
    }
    stable_sort_by(pairs, npair, cmp_pair);
    int64_t nkept = 0;
    for (int64_t i = 0; i < npair; i++)
        if (nkept == 0 || cmp_pair(&pairs[i], &pairs[nkept - 1]) != 0) pairs[nkept++] = pairs[i];
    int32_t* nb_vert = alloc_or_die<int32_t>(6 * nt + 1);
    for (int64_t i = 0; i < nkept; i++) nb_start[pairs[i].a + 1]++;
    for (int64_t v = 0; v < nv; v++) nb_start[v + 1] += nb_start[v];
    for (int64_t i = 0; i < nkept; i++) nb_vert[i] = pairs[i].b;
    free(pairs);
    const collapse_adjacency adj = {vf_start, vf_face, nb_start, nb_vert};

    // Candidates: edges between created points shorter than collapse x the
    // mean target of their ends, shortest first.
    int64_t ne = 0;
    edge2* edges = unique_edges(tri, nt, &ne);
    cand* cands = alloc_or_die<cand>(ne + 1);
    int64_t ncand = 0;
    for (int64_t i = 0; i < ne; i++) {
        const int32_t a = edges[i].a, b = edges[i].b;
        // b < nv: an edge of a triangle the lists leave out, whose ends
        // are locked below anyway.
        if (a < np || a == b || b >= nv) continue;
        const double* pa = vs->xyz + 3 * (int64_t)a;
        const double* pb = vs->xyz + 3 * (int64_t)b;
        const double dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
        const double len = sqrt(dx * dx + dy * dy + dz * dz);
        if ((vs->targ[a] + vs->targ[b]) * 0.5 * g_par.collapse > len) cands[ncand++] = cand{len, a, b};
    }
    free(edges);
    stable_sort_by(cands, ncand, cmp_cand);

    uint8_t* locked = alloc_or_die<uint8_t>(nv);
    int32_t* remap = alloc_or_die<int32_t>(nv);
    double* pw = alloc_or_die<double>(3 * nv);
    memset(locked, 0, (size_t)nv);
    for (int64_t v = 0; v < nv; v++) remap[v] = -1;
    memcpy(pw, vs->xyz, 3 * (size_t)nv * sizeof(double));
    // The corners of a triangle the lists leave out stay where they are.
    for (int64_t t = 0; t < nt; t++)
        if (!tri_in(tri + 3 * t, nv))
            for (int j = 0; j < 3; j++)
                if (tri[3 * t + j] >= 0 && tri[3 * t + j] < nv) locked[tri[3 * t + j]] = 1;

    int64_t merged = 0;
    auto lock_star = [&](int32_t v) {
        locked[v] = 1;
        for (int64_t k = nb_start[v]; k < nb_start[v + 1]; k++) locked[nb_vert[k]] = 1;
    };
    for (int64_t i = 0; i < ncand; i++) {
        const int32_t a = cands[i].a, b = cands[i].b;
        if (locked[a] || locked[b]) continue;
        const uint8_t verdict = collapse_judge(&adj, vs, ts, a, b);
        if (verdict == collapse_topo) { cnt->topo++; continue; }
        if (verdict == collapse_length) { cnt->len++; continue; }
        if (verdict == collapse_geo) { cnt->geo++; continue; }
        cnt->collapses++;
        merged++;
        // The smaller index survives at the midpoint; b is named by no
        // triangle after the rebuild.
        const double* pa = vs->xyz + 3 * (int64_t)a;
        const double* pb = vs->xyz + 3 * (int64_t)b;
        for (int j = 0; j < 3; j++) pw[3 * (int64_t)a + j] = (pa[j] + pb[j]) * 0.5;
        vs->base[a] = (vs->base[b] + vs->base[a]) * 0.5;
        remap[b] = a;
        lock_star(a);
        lock_star(b);
    }
    free(cands);
    free(vf_start);
    free(vf_face);
    free(nb_start);
    free(nb_vert);

    if (merged > 0) {
        memcpy(vs->xyz, pw, 3 * (size_t)nv * sizeof(double));
        for (int64_t v = 0; v < nv; v++)
            if (remap[v] >= 0) vs->targ[remap[v]] = NAN;
        targets_fill(bd, vs);
        // Rows renamed to the survivors, in order; a row left with a corner
        // twice is flat and dropped.
        const int64_t cap = tris_capacity_for(nt);
        int32_t* out = alloc_or_die<int32_t>(3 * cap);
        int64_t nout = 0;
        for (int64_t t = 0; t < nt; t++) {
            int32_t c[3];
            for (int j = 0; j < 3; j++) {
                const int32_t v = tri[3 * t + j];
                c[j] = v >= 0 && v < nv && remap[v] >= 0 ? remap[v] : v;
            }
            if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) continue;
            memcpy(out + 3 * nout++, c, sizeof c);
        }
        free(ts->tri);
        ts->tri = out;
        ts->n = nout;
        ts->cap = cap;
    }
    free(pw);
    free(locked);
    free(remap);
    return merged;
}

void collapse_phase_plain(verts* vs, tris* ts, const border* bd, int32_t np, collapse_counts* out)
{
    *out = collapse_counts{};
    for (int32_t s = 0; s < g_par.collapse_passes; s++)
        if (collapse_subpass_plain(vs, ts, bd, np, out) == 0) break;
}
