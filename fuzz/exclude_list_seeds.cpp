// Seeds of the exclude-list target: its known expressions compiled by the
// project's writer, each as the file itself and as a selector byte with the
// file less its code; one of each followed by two extra parameter lines.
#include "fuzz/exclude_list_sources.h"
#include "fuzz/fuzz_support.h"

#include "builder/rules_writer.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    std::vector<seed> out;
    const std::string params = "/var/www/tmp/a/b.php\nrel/x.inc";
    char selector = 0;
    for (const exclude_source &s : exclude_sources) {
        const std::string file = qb::compile_pattern_bytes(s.pattern, s.options);
        const auto *p = reinterpret_cast<const uint8_t *>(file.data());
        // The code follows the name table (offset at 34, entry size at 36,
        // count at 38).
        const size_t code_at = load_le(p + 34, 2) + load_le(p + 36, 2) * load_le(p + 38, 2);
        const size_t code_end = load_le(p + 4, 4);
        std::string checked = file.substr(0, code_at) + file.substr(code_end);
        out.push_back({std::string(s.name) + ".file", file});
        out.push_back({std::string(s.name) + ".checked", selector + checked});
        if (std::string(s.name) == "named") {
            out.push_back({"named_with_params.file", file + params});
            out.push_back({"named_with_params.checked", selector + checked + params});
        }
        ++selector;
    }
    return out;
}

} // namespace qorv_fuzz
