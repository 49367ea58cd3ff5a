// Seeds of the mapped dump target: a rules database, a script rule file and
// a script map converted by the project's writer, each as written (mode byte
// 0) and with the address replaced at run time (mode byte 1).
#include "fuzz/fuzz_support.h"

#include "builder/rules_writer.h"
#include "fuzz/rules_seed_db.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    std::vector<seed> out;
    auto add = [&](const std::string &name, const std::string &dump) {
        out.push_back({name + ".as_written", std::string(1, '\0') + dump});
        out.push_back({name + ".moved", std::string(1, '\1') + dump});
    };
    const std::string dir = temp_dir();
    qb::write_rules_database(seed_database(), dir + "/seed.rules", dir + "/seed.rulesdump");
    add("database", read_file(dir + "/seed.rulesdump"));
    qb::write_script_rules(seed_script_rules(), dir + "/seed.srule", dir + "/seed.sruledump");
    add("script_rules", read_file(dir + "/seed.sruledump"));
    qb::write_script_map({{"/var/www/index.php", "index.srule"}, {"*", "all.srule"}},
                         dir + "/seed.slist", dir + "/seed.slistdump");
    add("script_map", read_file(dir + "/seed.slistdump"));
    return out;
}

} // namespace qorv_fuzz
