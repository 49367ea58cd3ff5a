// Single-byte damage to the files whose bytes no checksum covers: mapped
// dumps (rules database, script map, script rule file), the compiled pattern
// database outside its checksummed scanning images, the whitelist, the
// exclude list and the internal configuration. Each byte of a small sound
// file of each kind is flipped in turn; the installation directory is then
// loaded and checked as a serving process does. A flip may be refused or may
// change verdicts, but must never crash (the sanitizer build catches reads
// out of bounds), and the sound file must work again afterwards. The code of
// compiled expressions is left alone: it is trusted as code (qorv/qorv.h),
// and the pattern library cannot check it.
#include "qorv/check.h"
#include "qorv/config.h"
#include "qorv/current_script.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/rce_logger.h"
#include "qorv/target_checks.h"
#include "fuzz/rules_seed_db.h"
#include "tests/driver/sample_tree.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using qorv_test::install_tree;

constexpr char default_script[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a new file at `path`: truncating one that holds data makes some file
// systems flush it on close, which costs milliseconds per flip.
void write_all(const std::string &path, const std::string &bytes)
{
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint64_t load_le(const std::string &s, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Byte ranges [first, second) of `file` that hold the code of a compiled
// expression: after each sound header (the magic "PCRE" as a little-endian
// word, a recorded size that fits), from the end of its name table to its
// recorded size.
std::vector<std::pair<size_t, size_t>> expression_code(const std::string &file)
{
    constexpr size_t header = 64;
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t at = file.find("ERCP"); at != std::string::npos; at = file.find("ERCP", at + 1)) {
        if (file.size() - at < header)
            break;
        const uint64_t size = load_le(file, at + 4, 4);
        const uint64_t code =
            load_le(file, at + 34, 2) + load_le(file, at + 36, 2) * load_le(file, at + 38, 2);
        if (size < header || size > file.size() - at || code >= size)
            continue;
        out.push_back({at + code, at + size});
    }
    return out;
}

bool inside(const std::vector<std::pair<size_t, size_t>> &spans, size_t at)
{
    for (const auto &s : spans)
        if (at >= s.first && at < s.second)
            return true;
    return false;
}

const qorv_pd_func *found_entry;
void find_eval(const char *name, const char *, int, int, const qorv_pd_func *entry)
{
    if (found_entry == nullptr && name != nullptr && std::strcmp(name, "eval") == 0)
        found_entry = entry;
}

std::string verdict_text(const qorv_check_result &r)
{
    return std::to_string(r.recognizer) + "/" + std::to_string(r.chain_id) + "/" +
           std::to_string(r.result) + " ";
}

// One call of a serving process: the function and its id, its flow, the
// running script and the parameters. The first four suit the sample
// database, the rest the fuzz seed database (its rules' scripts, parameter
// filters, targets and false-positive scripts).
struct call {
    const char *func;
    int32_t func_id;
    const char *flow;
    const char *script;
    std::vector<std::string> params;
};

const call calls[] = {
    {"eval", 0, "e|b|x|", default_script, {"/var/www/cache/a.php"}},
    {"eval", 0, "e|b|", "/var/www/trusted.php", {}},
    {"fopen", 0, "a|e|", "/var/www/index.php", {"/srv/site/x.php", "r"}},
    {"system", 0, "z|", default_script, {"ls"}},
    {"eval", 7, "e|v|s|", "/upload.php", {"$_POST['x']", "php://input", "base64_decode($x)"}},
    {"system", 0, "e|s|e|v|", "/admin/tool.php", {"/tmp/x.php", "http://bad.example/a"}},
    {"fopen", 0, "e|v|", "/cache/a.php", {"/var/www/wp-config.php", "r"}},
};

// What a serving process does with the installation directory: loads the
// databases, the exclude list (stamped one second later each time, so that
// it is read anew) and the configuration, runs each call (through the
// compiled database's entry when one is loaded) and the request-start check,
// and releases everything. Returns the load status, the forms in use, the
// verdicts and the answers, as text.
std::string serve(const install_tree &tree)
{
    static time_t stamp = 1000000000;
    std::string out;
    const int status = qorv_make_global_copy(nullptr);
    out += "load " + std::to_string(status) + " forms " +
           std::to_string(qorv_loaded_form(QORV_PART_RULES, nullptr)) + "/" +
           std::to_string(qorv_loaded_form(QORV_PART_SCRIPT_MAP, nullptr)) + ": ";
    qorv_test::set_mtime(tree.path(QORV_EXCLUDE_LIST_FILE), ++stamp);
    qorv_load_exclude_list("/var/www");
    out += qorv_read_internal_config(tree.path("internal.conf").c_str()) == 0 ? "conf " : "noconf ";
    if (const char *v = qorv_get_config_key("LOG_PATH"))
        out += v;
    out += " ";
    if (status == QORV_LOAD_OK) {
        found_entry = nullptr;
        const bool compiled = qorv_pd_database_func_foreach(find_eval) != 0;
        for (const call &c : calls) {
            qorv_set_cur_php_fname(c.script, nullptr, 1);
            qorv_free_func_params_new();
            for (const std::string &p : c.params)
                qorv_add_func_param_new(p.c_str(), p.size());
            std::string flow = c.flow;
            char info[4] = {};
            if (qorv_is_function_hooked(c.func, info) != nullptr)
                out += info;
            qorv_param_check(flow.data(), nullptr, 6);
            qorv_check_result res;
            std::memset(&res, 0, sizeof res);
            if (compiled && found_entry != nullptr && std::strcmp(c.func, "eval") == 0)
                qorv_pd_database_check(&res, found_entry, flow.data(), flow.size(), 0, 0, 0);
            else
                qorv_check_chain(nullptr, &res, 0, c.func, flow.data(), flow.size(), 0,
                                 c.func_id);
            out += flow + " " + verdict_text(res);
            out += qorv_check_exclude_list() ? "excluded " : "kept ";
            qorv_check_chain_rinit(&res, 0, 0, c.func_id, c.script);
            out += verdict_text(res);
            qorv_rce_logger_mode = 0;
        }
        qorv_free_func_params_new();
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
    }
    qorv_free_queue();
    qorv_free_global_copy();
    qorv_free_exclude_list();
    qorv_free_internal_config();
    return out;
}

struct flip_case {
    const char *name;
    const char *relative; // the file flipped
    bool compiled;        // a tree with the compiled pattern database
    const char *without;  // a file removed first (its plain twin), or null
    bool seed_database;   // the fuzz seed database in place of the sample one
    // Answers of the sound tree that show the file is in use.
    const char *sound_has;
};

void PrintTo(const flip_case &c, std::ostream *os)
{
    *os << c.name;
}

class FlippedFiles : public ::testing::TestWithParam<flip_case> {};

TEST_P(FlippedFiles, RefusedOrWorkingNeverCrash)
{
    const flip_case &k = GetParam();
    install_tree tree;
    qorv_test::install_rules(tree, false, true, true);
    if (k.compiled)
        qorv_test::install_compiled(tree);
    qorv::builder::write_exclude_list(tree.path(QORV_EXCLUDE_LIST_FILE),
                                      "^/var/www/(?<dir>cache|tmp)/");
    qorv::builder::write_file(tree.path("internal.conf"), "LOG_PATH = /var/log/q\ndebug=1\n");
    if (k.seed_database)
        qorv::builder::write_rules_database(qorv_fuzz::seed_database(), tree.path(".rules"),
                                            tree.path(".rulesdump"));
    if (k.without != nullptr)
        std::filesystem::remove(tree.path(k.without));

    const std::string sound = serve(tree);
    ASSERT_NE(sound.find(k.sound_has), std::string::npos) << sound;

    const std::string path = tree.path(k.relative);
    const std::string whole = read_all(path);
    ASSERT_FALSE(whole.empty()) << path;
    const auto code = expression_code(whole);
    size_t flips = 0;
    for (size_t at = 0; at < whole.size(); ++at) {
        if (inside(code, at))
            continue;
        for (unsigned char mask : {0x01, 0xFF}) {
            std::string damaged = whole;
            damaged[at] = static_cast<char>(damaged[at] ^ mask);
            write_all(path, damaged);
            const std::string got = serve(tree);
            if (got.compare(0, 5, "load ") != 0 || got[5] < '0' || got[5] > '4')
                ADD_FAILURE() << "byte " << at << " ^ " << int{mask} << ": " << got;
            ++flips;
        }
    }
    EXPECT_GT(flips, whole.size() / 2) << "most of the file is checked bytes";
    write_all(path, whole);
    EXPECT_EQ(serve(tree), sound) << "the sound file again";
}

// Sound answers that show the file in use: the mapped forms (1) of the rules
// database and of the script map; the database's rule 1001 for eval and the
// exclude list's match of its parameter; the seed database's function
// information, the code its parameter check marks and its request-start rule
// 120500; the compiled database's 1005 (form 3); the whitelisted script's
// empty verdict where 1001 would match; the script rules of every script
// (2001) and of the default script (2002), read from the mapped rule file
// alone; the configuration's value.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, FlippedFiles,
    ::testing::Values(
        flip_case{"mapped_dump", ".rulesdump", false, nullptr, false, "load 0 forms 1/1:"},
        flip_case{"mapped_seed_database", ".rulesdump", false, nullptr, true, "e0PE|v|s| 0/0/0 kept 5/120500/1"},
        flip_case{"mapped_script_map", "velmora.compiled.rules/autorules.slistdump", false,
                  nullptr, false, "4/2002/1"},
        flip_case{"mapped_script_rule_file", "velmora.compiled.rules/every.sruledump", false,
                  "velmora.compiled.rules/every.srule", false, "4/2001/1"},
        flip_case{"compiled_database", ".rules.v2", true, nullptr, false,
                  "forms 3/1: conf /var/log/q e|b|x| 4/1005/1"},
        flip_case{"whitelist", "rules_whitelist", false, nullptr, false, "e|b| 0/0/0 kept"},
        flip_case{"exclude_list", QORV_EXCLUDE_LIST_FILE, false, nullptr, false,
                  "4/1001/1 excluded"},
        flip_case{"configuration", "internal.conf", false, nullptr, false, "conf /var/log/q"}),
    [](const ::testing::TestParamInfo<flip_case> &i) { return std::string(i.param.name); });

} // namespace
