// Seeds of the script rules target: a script rule file and a script map
// written by the project's writer, sealed and with plain region bytes.
#include "fuzz/dump_input.h"

#include "builder/rules_writer.h"
#include "fuzz/rules_seed_db.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

std::vector<seed> seeds()
{
    std::vector<seed> out;
    const std::string dir = temp_dir();
    std::vector<qb::rule> rules = seed_script_rules();
    rules[0].fps.items = {{"/index.php", {rules[2], rules[1]}}, {"***", {rules[0]}}};
    rules[0].funcs = std::vector<std::string>{"eval"};
    rules[0].param_paths = {"/index.php"};
    rules[2].param_match = qb::text_matcher::expression("input", true);
    rules[2].mark_mode = 2;
    qb::write_script_rules(rules, dir + "/seed.srule");
    add_dump_seeds(out, "rule_file", read_file(dir + "/seed.srule"), 0);
    qb::write_script_map({{"/var/www/index.php", "x"}, {"*", "x"}}, dir + "/seed.slist");
    add_dump_seeds(out, "script_map", read_file(dir + "/seed.slist"), 4);
    return out;
}

} // namespace qorv_fuzz
