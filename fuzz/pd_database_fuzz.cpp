// Fuzz target: opening a compiled pattern database file (every offset it will
// follow checked, scratch space grown over its scanning images), the function
// enumeration over what was accepted, and the release.
#include "fuzz/check_input.h"

#include <cstring>
#include <string>

#include "qorv/pd_database.h"

namespace {

void visit(const char *name, const char *func_info, int in_dict, int listed,
           const qorv_pd_func *entry)
{
    volatile size_t sink = 0;
    if (name != nullptr)
        sink = sink + std::strlen(name);
    if (func_info != nullptr)
        sink = sink + std::strlen(func_info);
    sink = sink + static_cast<size_t>(in_dict + listed + qorv_pd_database_is_db_func(entry));
    char info[3];
    qorv_pd_database_make_info(entry, info);
    sink = sink + static_cast<unsigned char>(info[0] ^ info[1] ^ info[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qorv_fuzz::use_pd_database_input(data, size);
    if (qorv_pd_database_init())
        qorv_pd_database_func_foreach(visit);
    qorv_pd_database_deinit();
    return 0;
}
