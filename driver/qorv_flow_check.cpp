// qorv_flow_check FUNCTION FLOW [SCRIPT]
//
// Loads the rules databases, makes SCRIPT (or a fixed test name) the current
// script, runs one chain check of FUNCTION with FLOW and prints the verdict's
// recognizer, chain id and result. The installation directory is taken from
// QORV_PHP_OPTS_DIR when that is set and not empty.
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char test_script_name[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

// The enumeration callback carries no context of its own: the searched name
// and the entry found are kept here for the one lookup the tool makes.
const char *wanted_func;
const qorv_pd_func *found_entry;

void find_entry(const char *name, const char *, int, int, const qorv_pd_func *entry)
{
    if (found_entry == nullptr && name != nullptr && entry != nullptr &&
        std::strcmp(name, wanted_func) == 0)
        found_entry = entry;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("Should be arg 1 & 2: qorv_flow_check mail \"ev|kl|fg\"\n", stderr);
        std::fputs("First arg is function name(for is_mail rules), second - flow", stderr);
        return 255;
    }
    char *flow = argv[2];
    size_t flow_len = std::strlen(flow);
    if (flow_len == 0) {
        std::fputs("Flow shouldn't be empty\n", stderr);
        return 254;
    }

    const char *dir = std::getenv("QORV_PHP_OPTS_DIR");
    if (dir != nullptr && dir[0] != '\0' && qorv_set_install_dir(dir) != 0) {
        std::fputs("Can't read .rules file\n", stderr);
        return 252;
    }
    if (qorv_make_global_copy(nullptr) != 0) {
        std::fputs("Can't read .rules file\n", stderr);
        return 252;
    }

    const char *func_name = argv[1];
    qorv_set_cur_php_fname(argc > 3 ? argv[3] : test_script_name, nullptr, 0);

    qorv_check_result res;
    std::memset(&res, 0, sizeof res);

    // With the compiled pattern database loaded the root holds no rules: a
    // function that has an entry there is checked against that entry.
    wanted_func = func_name;
    found_entry = nullptr;
    if (qorv_pd_database_func_foreach(find_entry) != 0 && found_entry != nullptr)
        qorv_pd_database_check(&res, found_entry, flow, flow_len, 0, 0, 0);
    else
        qorv_check_chain(0, &res, 0, func_name, flow, flow_len, 0, 0);

    std::printf("RECOGNIZER: %d\n", res.recognizer);
    std::printf("CHAIN_ID: %d\n", res.chain_id);
    std::printf("RESULT: %d\n", res.result);
    std::fflush(stdout);

    qorv_free_queue();
    qorv_free_global_copy();
    return 0;
}
