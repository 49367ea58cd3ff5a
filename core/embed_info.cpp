// Embedding interface, the text of a rule's info. The rules tool stores a
// text info as the address of that text in the database (the compiled
// mapping, or the restored region of the rule records), an integer info as
// the number itself; only an address inside the set in use, with the text's
// end inside too, is read as a text, so that a number is never taken for
// one.
#include "qorv/embed.h"

#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/region.h"

#include <cstdint>
#include <cstring>

namespace {

// The longest info text handed out; a longer one is reported as a number.
constexpr size_t info_text_max = 1024;

const char *in_mapping(uint64_t info, size_t *len)
{
    const qorv_pd_header *hdr = qorv_pd_database_header();
    if (hdr == nullptr || info < reinterpret_cast<uintptr_t>(hdr))
        return nullptr;
    const uint64_t off = info - reinterpret_cast<uintptr_t>(hdr);
    const auto *text = static_cast<const char *>(qorv_pd_database_span(off, 1));
    if (text == nullptr)
        return nullptr;
    // Byte by byte: the mapping's end is known only to the span test.
    for (size_t n = 0; n < info_text_max; ++n) {
        const auto *c = static_cast<const char *>(qorv_pd_database_span(off + n, 1));
        if (c == nullptr)
            return nullptr;
        if (*c == '\0') {
            *len = n;
            return text;
        }
    }
    return nullptr;
}

const char *in_region(uint64_t info, size_t *len)
{
    const auto *region = static_cast<const brp_region *>(qorv_loaded_db.rules_region);
    if (region == nullptr)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(region);
    if (info <= start || info >= start + region->size)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(info));
    const size_t room = static_cast<size_t>(start + region->size - info);
    const size_t n = strnlen(text, room < info_text_max ? room : info_text_max);
    if (n == room || text[n] != '\0')
        return nullptr;
    *len = n;
    return text;
}

} // namespace

extern "C" const char *qorv_engine_info_text(qorv_engine *e, uint64_t rule_info, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (e == nullptr || len == nullptr || rule_info == 0)
        return nullptr;
    if (const char *text = in_mapping(rule_info, len))
        return text;
    return in_region(rule_info, len);
}
