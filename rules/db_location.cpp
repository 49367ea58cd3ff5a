// Choice between the versioned and the top location of a database file.
#include "qorv/db_location.h"

#include <sys/stat.h>

extern "C" const char *qorv_choose_db_location(const char *versioned_path, const char *top_path)
{
    struct stat vs {}, ts {};
    bool have_v = versioned_path != nullptr && ::stat(versioned_path, &vs) == 0;
    bool have_t = top_path != nullptr && ::stat(top_path, &ts) == 0;
    if (have_v && have_t)
        return vs.st_mtim.tv_sec < ts.st_mtim.tv_sec ? top_path : versioned_path;
    if (have_v)
        return versioned_path;
    if (have_t)
        return top_path;
    return nullptr;
}
