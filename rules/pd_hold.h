// Taking the mapped compiled pattern database out of use and putting it back,
// so that the loader can hold an old database while it loads a new one.
#ifndef QORV_RULES_PD_HOLD_H
#define QORV_RULES_PD_HOLD_H

#include <cstdint>

struct hs_scratch;

namespace qorv {

// A compiled pattern database taken out of use: its mapping, descriptor and
// scratch space and rule index. All empty (null, 0, -1) when nothing was mapped.
struct pd_held {
    const unsigned char *map = nullptr;
    uint64_t map_len = 0;
    int fd = -1;
    hs_scratch *scratch = nullptr;
    const struct pd_rule_index *rule_index = nullptr;
};

// Takes the database in use out of use; afterwards nothing is mapped.
pd_held pd_detach();

// Puts a detached database back in use, releasing whatever was mapped.
void pd_attach(const pd_held &held);

// Releases a detached database and empties `held`.
void pd_release(pd_held &held);

} // namespace qorv

#endif
