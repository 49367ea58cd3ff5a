// Seeds of the exclude-list target: compiled expressions written by the
// project's writer.
#include "fuzz/fuzz_support.h"

#include "builder/rules_writer.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    return {
        {"alternatives", qb::compile_pattern_bytes("(?:/wp-admin/|/vendor/)[a-z]+\\.php")},
        {"anchored", qb::compile_pattern_bytes("^/srv/", 0)},
        {"literal", qb::compile_pattern_bytes("x")},
    };
}

} // namespace qorv_fuzz
