// Fuzz target: loading the exclude-list file of the installation directory.
// Each input is stamped one second later than the one before, so that every
// load reads the file anew.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "qorv/exclude_list.h"
#include "qorv/install_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = qorv_set_install_dir(qorv_fuzz::temp_dir().c_str()) == 0;
    if (!installed)
        std::abort();
    static time_t stamp = 1000000000;
    std::string path = qorv_fuzz::write_temp_file(QORV_EXCLUDE_LIST_FILE, data, size);
    ++stamp;
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        std::abort();
    qorv_load_exclude_list(nullptr);
    qorv_load_exclude_list("/var/www");
    qorv_free_exclude_list();
    return 0;
}
