// qorv_make_sample DIR
//
// Writes a small sample installation directory for trying qorv_flow_check:
// a rules database in both dump forms, the lock file, a rules whitelist and a
// rule file for every script. The rules:
//
//   1001    eval right after base64_decode (flow "e|b|..."): common recognizer
//   120001  system right after move_uploaded_file (flow "s|u|..."): internal
//           recognizer, as every chain id above 119999
//   2001    a script rule for every script: assert as the newest call ("a|...")
//
// Chain 1001 is whitelisted for the script "/var/www/trusted.php".
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace b = qorv::builder;

namespace {

b::database sample_database()
{
    b::database db;
    db.db_sig = 20261220;
    db.func_dict = {
        {"eval", std::string("e\0\0", 3)},
        {"base64_decode", std::string("b\0\0", 3)},
        {"system", std::string("s\0\0", 3)},
        {"move_uploaded_file", std::string("u\0\0", 3)},
        {"assert", std::string("a\0\0", 3)},
        {"mail", std::string("m\0\0", 3)},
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
    return db;
}

std::vector<b::rule> every_script_rules()
{
    b::rule assert_call;
    assert_call.id = 2001;
    assert_call.flow_kind = 2;
    assert_call.first_char = 'a';
    return {assert_call};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qorv_make_sample DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        std::filesystem::create_directories(dir + "/velmora.compiled.rules");
        b::write_file(dir + "/.qorv-lock", "");
        b::write_rules_database(sample_database(), dir + "/.rules", dir + "/.rulesdump");
        b::write_whitelist_v4(dir + "/rules_whitelist", {{"/var/www/trusted.php", {1001}}});
        const std::string rules_dir = dir + "/velmora.compiled.rules/";
        b::write_script_rules(every_script_rules(), rules_dir + "every.srule",
                              rules_dir + "every.sruledump");
        b::write_script_map({{"*", "every"}}, rules_dir + "autorules.slist",
                            rules_dir + "autorules.slistdump");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "qorv_make_sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
