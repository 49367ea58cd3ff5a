// qorv_flow_check FUNCTION FLOW [SCRIPT]
//
// Loads the rules databases, makes SCRIPT (or a fixed test name) the current
// script, runs one chain check of FUNCTION with FLOW and prints the verdict's
// recognizer, chain id and result. The installation directory is taken from
// QORV_PHP_OPTS_DIR when that is set and not empty.
#include "qorv/embed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The current script's name when the caller names none.
constexpr char test_script_name[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";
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

    // The tool checks with the databases alone: no exclude list, no malware
    // directory (the installation's may not be readable by whoever runs it).
    qorv_embed_options opts;
    qorv_embed_options_init(&opts);
    opts.install_dir = std::getenv("QORV_PHP_OPTS_DIR");
    opts.exclude_list = 0;
    opts.malware_dir = "";
    qorv_engine *engine = nullptr;
    if (qorv_engine_open(&opts, &engine, nullptr) != QORV_EMBED_OK) {
        qorv_engine_close(engine);
        std::fputs("Can't read .rules file\n", stderr);
        return 252;
    }

    qorv_embed_verdict v;
    qorv_embed_verdict_init(&v);
    qorv_engine_check_flow(engine, &v, argv[1], flow, flow_len,
                           argc > 3 ? argv[3] : test_script_name);

    std::printf("RECOGNIZER: %d\n", v.recognizer);
    std::printf("CHAIN_ID: %d\n", v.rule_id);
    std::printf("RESULT: %d\n", v.detected);
    std::fflush(stdout);

    qorv_engine_close(engine);
    return 0;
}
