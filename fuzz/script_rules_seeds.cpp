// Seeds of the script rules target: a script rule file and a script map
// written by the project's writer, sealed and with plain region bytes.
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
    auto add = [&](const std::string &name, const std::string &dump, char mode) {
        out.push_back({name + ".sealed", std::string(1, mode) + dump});
        out.push_back({name + ".plain", std::string(1, static_cast<char>(mode | 3)) + unsealed(dump)});
    };
    const std::string dir = temp_dir();
    std::vector<qb::rule> rules = seed_script_rules();
    rules[0].fps.items = {{"/index.php", {rules[2], rules[1]}}, {"***", {rules[0]}}};
    rules[0].funcs = std::vector<std::string>{"eval"};
    rules[0].param_paths = {"/index.php"};
    rules[2].param_match = qb::text_matcher::expression("input", true);
    rules[2].mark_mode = 2;
    qb::write_script_rules(rules, dir + "/seed.srule");
    add("rule_file", read_file(dir + "/seed.srule"), 0);
    qb::write_script_map({{"/var/www/index.php", "x"}, {"*", "x"}}, dir + "/seed.slist");
    add("script_map", read_file(dir + "/seed.slist"), 4);
    return out;
}

}  // namespace qorv_fuzz
