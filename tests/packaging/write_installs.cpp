// write_installs RULES_DIR PD_DIR
//
// Writes the two installation directories that the tests of an installed
// copy check calls with.
//
// RULES_DIR, a rule-record database (both dump forms, the lock file and a
// rules whitelist):
//   1001    eval right after base64_decode (flow "e|b|..."), whitelisted
//           for the script "/var/www/trusted.php"
//   120001  system right after move_uploaded_file (flow "s|u|..."): internal
//           recognizer, as every chain id above 119999
//
// PD_DIR, a compiled pattern database with one entry, for "system": its flow
// scan sets condition bit 16 when the newest call is 's', its parameter scan
// sets bit 17 on "rm -rf", and rule 3001 asks for both.
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/pd_database.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace b = qorv::builder;

namespace {

void write_rules_install(const std::string &dir)
{
    b::database db;
    db.db_sig = 11;
    db.func_dict = {
        {"eval", std::string("e\0\0", 3)},
        {"base64_decode", std::string("b\0\0", 3)},
        {"system", std::string("s\0\0", 3)},
        {"move_uploaded_file", std::string("u\0\0", 3)},
    };
    for (const auto &[name, info] : db.func_dict)
        db.code_dict.emplace_back(info.substr(0, 1), name);

    b::rule decoded_eval;
    decoded_eval.id = 1001;
    decoded_eval.flow_kind = 0;
    decoded_eval.flow.re = b::regex{"e\\|b\\|", 0, true};
    db.rules.push_back(decoded_eval);

    b::rule uploaded_shell;
    uploaded_shell.id = 120001;
    uploaded_shell.flow_kind = 1;
    uploaded_shell.prefix = "s|u|";
    db.rules.push_back(uploaded_shell);

    b::group all;
    all.name = "every call";
    all.is_group = 1;
    all.rules = {0, 1};
    db.groups.push_back(all);

    std::filesystem::create_directories(dir);
    b::write_file(dir + "/.qorv-lock", "");
    b::write_rules_database(db, dir + "/.rules", dir + "/.rulesdump");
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
    system.rules = {{3001, 0, 0, b::pd_group{0, 1}, std::nullopt, {(uint64_t{1} << 16) | (uint64_t{1} << 17)}}};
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
