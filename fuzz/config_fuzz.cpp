// Fuzz target: the internal configuration reader, then lookups of a few keys
// and of every key the input itself holds before an '='.
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>

#include "qorv/config.h"

// Feeds the input to the configuration reader as a file, then looks up fixed keys and the keys
// from the input's first 16 lines, and frees the configuration so that nothing carries over to the
// next run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = qorv_fuzz::write_temp_file("internal.conf", data, size);
    qorv_read_internal_config(path.c_str());
    // Being volatile, it keeps the reads of the returned strings from being optimized away.
    volatile size_t sink = 0;
    for (const char *key : {"", "a", "debug", "LOG_PATH", "key"})
        if (const char *v = qorv_get_config_key(key))
            sink = sink + std::strlen(v);
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 16; ++lines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            size_t b = key.find_first_not_of(" \t\r\v\f");
            size_t e = key.find_last_not_of(" \t\r\v\f");
            // A key of blanks alone becomes empty, since substr would throw at npos; " a " becomes
            // "a".
            key = b == std::string::npos ? std::string() : key.substr(b, e - b + 1);
            if (const char *v = qorv_get_config_key(key.c_str()))
                sink = sink + std::strlen(v);
        }
        start = end + 1;
    }
    qorv_free_internal_config();
    return 0;
}
