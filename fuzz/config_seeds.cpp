// Seeds of the configuration target: typical files, edge lines, and a line
// longer than the piece the reader parses at once.
#include "fuzz/fuzz_support.h"

namespace qorv_fuzz {

std::vector<seed> seeds()
{
    return {
        {"typical", "LOG_PATH = /var/log/qorv\ndebug=1\n# a comment line\nkey = a=b=c\n"},
        {"edges", "=empty key\nempty value=\n   \t\n a = 1 \r\na=2\nno equals sign\n"},
        {"long_line", "long = " + std::string(30010, 'v') + "\nafter = 1\n"},
        {"no_newline", "k=v"},
    };
}

} // namespace qorv_fuzz
