// Seeds of the relocatable dump target: a rules database, a script rule file
// and a script map written by the project's writer, each both as the file
// lies on disk (mode byte 0) and with its region bytes plain (mode byte 3).
#include "fuzz/dump_input.h"

#include "builder/rules_writer.h"
#include "fuzz/rules_seed_db.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    std::vector<seed> out;
    const std::string dir = temp_dir();
    qb::write_rules_database(seed_database(), dir + "/seed.rules");
    add_dump_seeds(out, "database", read_file(dir + "/seed.rules"));
    qb::write_script_rules(seed_script_rules(), dir + "/seed.srule");
    add_dump_seeds(out, "script_rules", read_file(dir + "/seed.srule"));
    qb::write_script_map({{"/var/www/index.php", "index.srule"}, {"*", "all.srule"}},
                         dir + "/seed.slist");
    add_dump_seeds(out, "script_map", read_file(dir + "/seed.slist"));
    return out;
}

} // namespace qorv_fuzz
