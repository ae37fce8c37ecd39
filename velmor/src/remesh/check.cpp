// Self-checks of the remesher's fast paths: stores copied for the plain
// path, compared bit for bit afterwards.
#include "remesh/check.h"

#include "core/alloc.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Writes the prefix, the formatted message and a newline to stderr, then aborts, so callers need
// no code after the call.
void check_fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("velmor check: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

template <class T>
static T* copy_of(const T* from, int64_t n)
{
    // At least one record is allocated, so a zero count still yields a block that can be freed
    // later; the source is not read when n is 0.
    T* to = alloc_or_die<T>(n > 0 ? n : 1);
    if (n > 0) memcpy(to, from, (size_t)n * sizeof(T));
    return to;
}

bool check_copy_take(check_copy* c, const verts* vs, const tris* ts)
{
    *c = check_copy{};
    // Counts past any array: the step itself ends the run with its message.
    constexpr int64_t most = (int64_t)1 << 40;
    // The copy is already zeroed here, so a refused copy can still go to check_copy_free.
    if (vs->n < 0 || vs->n > most || ts->n < 0 || ts->n > most) return false;
    c->vs = verts{copy_of(vs->xyz, 3 * vs->n), copy_of(vs->targ, vs->n), copy_of(vs->base, vs->n), vs->n, vs->n};
    c->ts = tris{copy_of(ts->tri, 3 * ts->n), ts->n, ts->n};
    return true;
}

void check_copy_free(check_copy* c)
{
    free(c->vs.xyz);
    free(c->vs.targ);
    free(c->vs.base);
    free(c->ts.tri);
    *c = check_copy{};
}

template <class T>
static int64_t first_difference(const T* x, const T* y, int64_t n)
{
    // memcmp compares raw bytes: two NaNs with equal bits match, while 0.0 and -0.0 differ.
    for (int64_t i = 0; i < n; i++)
        if (memcmp(x + i, y + i, sizeof(T)) != 0) return i;
    return -1;
}

void check_same(const check_copy* c, const verts* vs, const tris* ts, const char* what)
{
    // The counts are tested first, so the walks below read both stores over the same length.
    if (c->vs.n != vs->n || c->ts.n != ts->n)
        check_fail("%s: %lld vertices and %lld rows, the plain path %lld and %lld", what, (long long)vs->n,
                   (long long)ts->n, (long long)c->vs.n, (long long)c->ts.n);
    int64_t at;
    // The index is into the flat xyz array: at 7 is vertex 2.
    if ((at = first_difference(c->vs.xyz, vs->xyz, 3 * vs->n)) >= 0)
        check_fail("%s: position of vertex %lld differs from the plain path", what, (long long)(at / 3));
    if ((at = first_difference(c->vs.targ, vs->targ, vs->n)) >= 0)
        check_fail("%s: target of vertex %lld differs from the plain path", what, (long long)at);
    if ((at = first_difference(c->vs.base, vs->base, vs->n)) >= 0)
        check_fail("%s: base of vertex %lld differs from the plain path", what, (long long)at);
    // The index is into the flat rows: at 7 is row 2, whose corners sit at 6, 7 and 8.
    if ((at = first_difference(c->ts.tri, ts->tri, 3 * ts->n)) >= 0)
        check_fail("%s: row %lld is (%d, %d, %d), the plain path's (%d, %d, %d)", what, (long long)(at / 3),
                   ts->tri[at / 3 * 3], ts->tri[at / 3 * 3 + 1], ts->tri[at / 3 * 3 + 2], c->ts.tri[at / 3 * 3],
                   c->ts.tri[at / 3 * 3 + 1], c->ts.tri[at / 3 * 3 + 2]);
}
