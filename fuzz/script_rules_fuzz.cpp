// Fuzz target: a script rule file or the script map, read by the script rules
// recognizer and then run by the common recognizer on a few calls.
//
// The first input byte chooses how the rest is used:
//   bit 0 clear: the rest is the relocatable dump as it lies on disk;
//   bit 0 set:   the rest is a dump whose region bytes are plain; the target
//                scrambles them and writes their CRC (and with bit 1 the size
//                of the bytes present) into the header, so that mutations
//                reach the door checks of the file's records;
//   bit 2 clear: the dump is the rule file "x.srule", named by a fixed map;
//   bit 2 set:   the dump is the script map "autorules.slist", whose keys
//                name the fixed rule file "x.srule".
#include "fuzz/dump_input.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "builder/rules_writer.h"
#include "fuzz/rules_seed_db.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/script_rules.h"

namespace {

// The installation directory with its script rules folder, made once.
const std::string &rules_dir()
{
    static const std::string dir = [] {
        const std::string root = qorv_fuzz::temp_dir() + "/install";
        std::filesystem::create_directories(root + "/" QORV_SCRIPT_RULES_DIR);
        if (qorv_set_install_dir(root.c_str()) != 0)
            std::abort();
        return root + "/" QORV_SCRIPT_RULES_DIR;
    }();
    return dir;
}

// Plain writes retried on EINTR: a file copy of the library gives up when
// the fuzzer's timer signal interrupts it.
void write(const std::string &path, const std::string &bytes)
{
    qorv_fuzz::write_new_file(path, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

void run_calls()
{
    static const char script[] = "/var/www/index.php";
    qorv_set_cur_php_fname(script, nullptr, 1);
    qorv_free_func_params_new();
    qorv_add_func_param_new("/var/www/index.php", 18);
    qorv_add_func_param_new("php://input", 11);
    const char *flows[] = {"e|v|", "e|s|", "", "x|"};
    for (const char *f : flows) {
        std::string flow = f;
        qorv_script_default_recognizer("eval", flow.data(), flow.size());
        qorv_script_default_recognizer(nullptr, flow.data(), flow.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string &dir = rules_dir();
    std::string file = qorv_fuzz::dump_from_input(data, size);
    namespace qb = qorv::builder;
    if (data[0] & 4) {
        static const bool rules_written = [&] {
            qb::write_script_rules(qorv_fuzz::seed_script_rules(), dir + "x.srule");
            return true;
        }();
        (void)rules_written;
        write(dir + "autorules.slist", file);
    } else {
        qb::write_script_map({{"/var/www/index.php", "x"}, {"*", "x"}}, dir + "autorules.slist");
        write(dir + "x.srule", file);
    }
    qorv_reset_script_rules();
    qorv_free_script_rules_map();
    qorv_load_script_rules();
    run_calls();
    qorv_reset_script_rules();
    qorv_free_script_rules_map();
    return 0;
}
