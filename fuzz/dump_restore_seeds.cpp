// Seeds of the relocatable dump target: a rules database, a script rule file
// and a script map written by the project's writer, each both as the file
// lies on disk (mode byte 0) and with its region bytes plain (mode byte 3).
#include "fuzz/fuzz_support.h"

#include "builder/rules_writer.h"
#include "fuzz/rules_seed_db.h"
#include "qorv/dump.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

namespace {

std::string unsealed(std::string d)
{
    auto *p = reinterpret_cast<uint8_t *>(d.data());
    uint64_t relocations = load_le(p + 13, 8);
    size_t start = BRP_DUMP_HEADER_SIZE + relocations * BRP_DUMP_RELOCATION_SIZE;
    for (size_t i = start; i < d.size(); ++i)
        p[i] ^= BRP_DUMP_KEY;
    return d;
}

}  // namespace

std::vector<seed> seeds()
{
    std::vector<seed> out;
    auto add = [&](const std::string &name, const std::string &dump) {
        out.push_back({name + ".sealed", std::string(1, '\0') + dump});
        out.push_back({name + ".plain", std::string(1, '\3') + unsealed(dump)});
    };
    const std::string dir = temp_dir();
    qb::write_rules_database(seed_database(), dir + "/seed.rules");
    add("database", read_file(dir + "/seed.rules"));
    qb::write_script_rules(seed_script_rules(), dir + "/seed.srule");
    add("script_rules", read_file(dir + "/seed.srule"));
    qb::write_script_map({{"/var/www/index.php", "index.srule"}, {"*", "all.srule"}},
                         dir + "/seed.slist");
    add("script_map", read_file(dir + "/seed.slist"));
    return out;
}

}  // namespace qorv_fuzz
