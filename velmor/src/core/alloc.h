// velmor's one way to ask for memory. A size whose multiplication does not
// fit asks for SIZE_MAX bytes, which no allocator grants, so it fails like
// any refused block; a refusal prints "memoire insuffisante (<what>)\n", or
// the byte count requested for an array without a message of its own, and
// ends the run with status 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Bytes of count records of size bytes, or SIZE_MAX when count is negative
// or the product does not fit.
inline size_t bytes_of(int64_t count, size_t size)
{
    if (count < 0 || (uint64_t)count > SIZE_MAX / size) return SIZE_MAX;
    return (size_t)count * size;
}

// "memoire insuffisante (<what>)\n", or with no what
// "memoire insuffisante (<bytes> octets)\n"; status 3.
[[noreturn]] void die_refused(const char* what, size_t bytes);

// A fresh block for count records, all bits zero when zeroed; null when
// refused. An empty array still gets a live block.
void* try_alloc(int64_t count, size_t size, bool zeroed = false);

// realloc, or "memoire insuffisante (%zu octets)\n" and status 3.
void* xrealloc(void* p, size_t bytes);

// Maps in the pages of a freshly allocated table of bytes at p ahead of
// use, where the kernel allows it (a team maps a large one): a team writing
// a fresh table would otherwise fault its pages in one by one, every fault
// taking a lock the others wait on. Contents are kept; tables under 1 MiB
// are left to fault in as they are used.
void populate(void* p, size_t bytes);

// A fresh block for count records; what names the failure message, or null
// for the byte count.
template <class T>
inline T* alloc_or_die(int64_t count, const char* what = nullptr, bool zeroed = false)
{
    T* p = (T*)try_alloc(count, sizeof(T), zeroed);
    if (!p) die_refused(what, bytes_of(count, sizeof(T)));
    return p;
}

// Room for need records in *array, old records kept, for a table that is
// kept and grown.
template <class T>
inline void grow_or_die(T** array, int64_t need, const char* what)
{
    const size_t bytes = bytes_of(need, sizeof(T));
    T* grown = bytes == SIZE_MAX ? nullptr : (T*)realloc(*array, bytes ? bytes : 1);
    if (!grown) die_refused(what, bytes);
    *array = grown;
}

// Room for need records in *array for a table filled afresh after it
// grows: the old records are dropped, not copied.
template <class T>
inline void renew_or_die(T** array, int64_t need, const char* what, bool zeroed = false)
{
    free(*array);
    *array = alloc_or_die<T>(need, what, zeroed);
}
