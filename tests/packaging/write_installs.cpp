// write_installs RULES_DIR PD_DIR
//
// Writes the two installation directories that the tests of an installed
// copy check calls with.
//
// RULES_DIR, the tool tests' sample rule-record database (both dump forms),
// the lock file and a rules whitelist. Of its rules the tests use
//   1001    "e|b|" at the newest call, whitelisted for "/var/www/trusted.php"
//   120001  "s|u|" at the newest call: internal recognizer, as every chain
//           id above 119999
//
// PD_DIR, a compiled pattern database with one entry, for "system": its flow
// scan sets condition bit 16 when the newest call is 's', its parameter scan
// sets bit 17 on "rm -rf", and rule 3001 asks for both.
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/pd_database.h"
#include "tests/driver/sample_tree.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace b = qorv::builder;

namespace {

void write_rules_install(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    b::write_file(dir + "/.qorv-lock", "");
    b::write_rules_database(qorv_test::sample_database(), dir + "/.rules", dir + "/.rulesdump");
    b::write_whitelist_v4(dir + "/rules_whitelist", {{"/var/www/trusted.php", {1001}}});
}

void write_pd_install(const std::string &dir)
{
    b::pd_database pd;
    pd.db_sig = 7;
    pd.cond_words = 1;
    pd.scan_dbs = {{{{"^s\\|", 16, 0}}}, {{{"rm -rf", 17, 0}}}};
    b::pd_func system;
    system.name = "system";
    system.code = 's';
    system.flags = QORV_PD_F_LISTED | QORV_PD_F_FLOW | QORV_PD_F_PARAMS;
    system.flow_db = 0;
    system.params_db = 1;
    system.rules = {
        {3001, 0, 0, b::pd_group{0, 1}, std::nullopt, {(uint64_t{1} << 16) | (uint64_t{1} << 17)}}};
    pd.funcs = {system};
    pd.listed_funcs = {0};
    std::filesystem::create_directories(dir);
    b::write_pd_database(pd, dir + "/.rules.v2");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_installs RULES_DIR PD_DIR\n");
        return 2;
    }
    try {
        write_rules_install(argv[1]);
        write_pd_install(argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "write_installs: %s\n", e.what());
        return 1;
    }
    return 0;
}
