// Bytes read in place: records of restored regions and mapped files lie
// wherever their block or file put them, with no alignment promise. Every
// reader and walker loads and stores their fields through this header, and
// asks it whether a span lies inside the block it came from; none of them
// reaches such a record by member access or binds a reference to it.
//
// Every call here is constant time and never allocates; a load or store of a
// field is one plain move on x86-64 (the byte copy is folded away).
#ifndef QORV_SHARED_STORAGE_IN_PLACE_H
#define QORV_SHARED_STORAGE_IN_PLACE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qorv::in_place {

using byte = unsigned char;

// The value of type T stored at byte offset `off` of `base`.
template <class T>
inline T load(const void *base, size_t off = 0)
{
    static_assert(std::is_trivially_copyable_v<T>, "only plain values are loaded in place");
    T v;
    std::memcpy(&v, static_cast<const byte *>(base) + off, sizeof v);
    return v;
}

// Stores `v` at byte offset `off` of `base`.
template <class T>
inline void store(void *base, size_t off, const T &v)
{
    static_assert(std::is_trivially_copyable_v<T>, "only plain values are stored in place");
    std::memcpy(static_cast<byte *>(base) + off, &v, sizeof v);
}

// Sets `n` bytes at `base` to zero unless they are all zero already. A
// record of a privately mapped file keeps its page shared with every other
// process as long as nothing is written to it.
inline void zero_if_needed(void *base, size_t n)
{
    byte *p = static_cast<byte *>(base);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            std::memset(p, 0, n);
            return;
        }
    }
}

// The address of a member record at byte offset `off` of `base`, to hand to
// code that reads it through this header; it is never dereferenced as a T.
template <class T>
inline const T *at(const void *base, size_t off)
{
    return reinterpret_cast<const T *>(static_cast<const byte *>(base) + off);
}
template <class T>
inline T *at(void *base, size_t off)
{
    return reinterpret_cast<T *>(static_cast<byte *>(base) + off);
}

// Whether [off, off + n) lies inside a block of `size` bytes.
inline bool inside(uint64_t size, uint64_t off, uint64_t n)
{
    return n <= size && off <= size - n;
}

// Whether [p, p + n) lies inside [base, base + size); never for a null `p` or
// `base`. No sum is formed, so no length or address can overflow it.
inline bool inside(const void *base, uint64_t size, const void *p, uint64_t n)
{
    if (base == nullptr || p == nullptr)
        return false;
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= b && inside(size, a - b, n);
}

// The record type a pointer expression points at.
template <class P>
using record_of = std::remove_cv_t<std::remove_pointer_t<P>>;

} // namespace qorv::in_place

// Field access of a record that may lie at any address, by name:
//   QORV_GET(rule, level)          the value of rule->level
//   QORV_GET(rule, flow.re)        nested members name a path
//   QORV_AT(rule, param_paths)     the member's address (same constness)
//   QORV_SET(map, found, value)    stores map->found
#define QORV_IN_PLACE_TYPE(rec, member) decltype(::qorv::in_place::record_of<decltype(rec)>::member)
#define QORV_IN_PLACE_OFF(rec, member) offsetof(::qorv::in_place::record_of<decltype(rec)>, member)

#define QORV_GET(rec, member)                                                                      \
    (::qorv::in_place::load<QORV_IN_PLACE_TYPE(rec, member)>((rec), QORV_IN_PLACE_OFF(rec, member)))
#define QORV_AT(rec, member)                                                                       \
    (::qorv::in_place::at<QORV_IN_PLACE_TYPE(rec, member)>((rec), QORV_IN_PLACE_OFF(rec, member)))
#define QORV_SET(rec, member, value)                                                               \
    (::qorv::in_place::store<QORV_IN_PLACE_TYPE(rec, member)>(                                     \
        (rec), QORV_IN_PLACE_OFF(rec, member), (value)))

#endif
