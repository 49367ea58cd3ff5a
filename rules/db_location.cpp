// Choice between the versioned and the top location of a database file.
#include "qorv/db_location.h"

#include <sys/stat.h>

namespace {

// Whether `path` names a regular file (after symbolic links); fills *st.
bool regular_file(const char *path, struct stat *st)
{
    return path != nullptr && ::stat(path, st) == 0 && S_ISREG(st->st_mode);
}

} // namespace

extern "C" const char *qorv_choose_db_location(const char *versioned_path, const char *top_path)
{
    struct stat vs {
    }, ts{};
    bool have_v = regular_file(versioned_path, &vs);
    bool have_t = regular_file(top_path, &ts);
    if (have_v && have_t)
        return vs.st_mtim.tv_sec < ts.st_mtim.tv_sec ? top_path : versioned_path;
    if (have_v)
        return versioned_path;
    if (have_t)
        return top_path;
    return nullptr;
}
