// Allocation with its failure exits, and the mapping of fresh tables.
#include "core/alloc.h"

#include "core/fail.h"

#include <sys/mman.h>

#include <omp.h>

#include <algorithm>

void die_refused(const char* what, size_t bytes)
{
    if (what) die_memory(what);
    die(3, "memoire insuffisante (%zu octets)\n", bytes);
}

void* try_alloc(int64_t count, size_t size, bool zeroed)
{
    size_t bytes = bytes_of(count, size);
    if (bytes == SIZE_MAX) return nullptr;
    if (bytes == 0) bytes = 1;
    return zeroed ? calloc(bytes, 1) : malloc(bytes);
}

void* xrealloc(void* p, size_t bytes)
{
    // realloc(p, 0) may free p and return null: keep a live block instead.
    void* q = realloc(p, bytes ? bytes : 1);
    if (!q) die_refused(nullptr, bytes);
    return q;
}

void populate(void* p, size_t bytes)
{
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (!p || bytes < (size_t)1 << 20) return;
    const uintptr_t page = 4096;
    const uintptr_t from = ((uintptr_t)p + page - 1) & ~(page - 1);
    const uintptr_t to = ((uintptr_t)p + bytes) & ~(page - 1);
    if (to <= from) return;
    // A large table is mapped in by the team, each thread its own stretches
    // of whole 2 MiB page-table spans, so that no two share a lock. An
    // older kernel refuses the advice: the pages then fault in on use.
    const uintptr_t span = (uintptr_t)2 << 20, base = from & ~(span - 1);
    const int64_t nspan = (int64_t)((to - base + span - 1) / span);
    const bool team = nspan >= 8 && omp_get_max_threads() > 1;
#pragma omp parallel for schedule(static) if (team)
    for (int64_t k = 0; k < nspan; k++) {
        const uintptr_t lo = std::max(from, base + (uintptr_t)k * span);
        const uintptr_t hi = std::min(to, base + (uintptr_t)(k + 1) * span);
        if (hi > lo) (void)madvise((void*)lo, hi - lo, MADV_POPULATE_WRITE);
    }
}
