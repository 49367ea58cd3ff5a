// write_pd_install DIR
//
// Writes an installation directory whose database is a compiled pattern
// database with one entry, for "system": its flow scan sets condition bit 16
// when the newest call is 's', its parameter scan sets bit 17 on "rm -rf",
// and rule 3001 asks for both. The C consumer test checks calls with it.
#include "builder/pd_writer.h"
#include "qorv/pd_database.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

namespace b = qorv::builder;

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_pd_install DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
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
        b::write_pd_database(pd, dir + "/.rules.v2");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "write_pd_install: %s\n", e.what());
        return 1;
    }
    return 0;
}
