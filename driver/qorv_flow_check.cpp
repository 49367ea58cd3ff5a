// qorv_flow_check FUNCTION FLOW [SCRIPT]
//
// Loads the rules databases, makes SCRIPT (or a fixed test name) the current
// script, runs one chain check of FUNCTION with FLOW and prints the verdict's
// recognizer, chain id and result. The installation directory is taken from
// QORV_PHP_OPTS_DIR when that is set and not empty.
#include "driver/one_call.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    qorv_set_cur_php_fname(argc > 3 ? argv[3] : qorv::driver::test_script_name, nullptr, 0);

    qorv_check_result res;
    qorv::driver::check_one_call(&res, func_name, flow, flow_len, 0, 0);

    std::printf("RECOGNIZER: %d\n", res.recognizer);
    std::printf("CHAIN_ID: %d\n", res.chain_id);
    std::printf("RESULT: %d\n", res.result);
    std::fflush(stdout);

    qorv_free_queue();
    qorv_free_global_copy();
    return 0;
}
