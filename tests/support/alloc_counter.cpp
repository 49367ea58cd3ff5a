// The counting allocator of tests/support/alloc_counter.h.
#include "tests/support/alloc_counter.h"

#include <cstddef>

namespace {

// Off until a test starts counting, so allocations made during program start-up pass through
// uncounted.
bool armed = false;
long allocations = 0;
unsigned long long bytes = 0;
size_t largest = 0;

// Runs inside the allocator, so it must not allocate or it would recurse. It records the size
// asked for before the outcome is known, so a failed request counts too.
void note_allocation(size_t n)
{
    if (armed) {
        ++allocations;
        bytes += n;
        if (n > largest)
            largest = n;
    }
}

} // namespace

namespace qorv_test {

void start_counting_allocations()
{
    allocations = 0;
    bytes = 0;
    largest = 0;
    armed = true;
}

unsigned long long counted_allocation_bytes()
{
    return bytes;
}

size_t largest_counted_allocation()
{
    return largest;
}

// Clears only the flag, so the byte sum and largest size stay readable until the next start.
long stop_counting_allocations()
{
    armed = false;
    return allocations;
}

} // namespace qorv_test

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
void *__wrap_malloc(size_t n)
{
    note_allocation(n);
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t size)
{
    note_allocation(n * size);
    return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t n)
{
    note_allocation(n);
    return __real_realloc(p, n);
}
}
#else
extern "C" {
// These glibc entry points do the real work; calling malloc from its own replacement would
// recurse.
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void *malloc(size_t n)
{
    note_allocation(n);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    note_allocation(n * size);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    // Adds the full new size, not the growth: resizing 100 bytes to 150 adds 150.
    note_allocation(n);
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t align, size_t n)
{
    note_allocation(n);
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    note_allocation(n);
    *out = __libc_memalign(align, n);
    return *out == nullptr ? 12 : 0; // ENOMEM
}
}
#endif
