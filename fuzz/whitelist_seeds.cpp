// Seeds of the whitelist target: files of both versions made by the
// project's writer, with script entries, a global entry, an all-rules entry
// and a file large enough to need the heap buffer.
#include "fuzz/fuzz_support.h"

#include "builder/whitelist_writer.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    std::vector<qb::wl_record> small = {
        {"/var/www/index.php", {1001, 5, 77}, true},
        {"", {42, 7}, true},
        {"/var/www/all.php", {}, true},
        {"/var/www/index.php", {3}, true},
    };
    std::vector<qb::wl_record> big;
    for (int i = 0; i < 30; ++i) {
        std::vector<uint32_t> ids;
        for (uint32_t k = 0; k < 32; ++k)
            ids.push_back(static_cast<uint32_t>(i) * 100 + k + 1);
        big.push_back({"/srv/site/script" + std::to_string(i) + ".php", ids, true});
    }
    std::vector<qb::wl_record> wide = {{"/a.php", std::vector<uint32_t>(255, 9), true},
                                       {"/b.php", {0}, true},
                                       {"/unterminated.php", {4, 3}, false}};
    return {
        {"v3_small", qb::whitelist_v3_bytes(small)},
        {"v4_small", qb::whitelist_v4_bytes(small)},
        {"v3_heap_buffer", qb::whitelist_v3_bytes(big)},
        {"v4_many", qb::whitelist_v4_bytes(big)},
        {"v4_wide", qb::whitelist_v4_bytes(wide)},
    };
}

} // namespace qorv_fuzz
