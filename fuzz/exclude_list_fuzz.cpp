// Fuzz target: loading the exclude-list file of the installation directory,
// then the exclusion test over the parameters of a call.
//
// An expression's code is trusted (nothing can check compiled code), so the
// test runs only when the loaded expression's code, and the options that say
// how to read it, are those of one of the target's known expressions
// (fuzz/exclude_list_sources.h): damaged code never runs, while the other
// header fields may vary. The input takes one of two forms:
//   starting with the expression magic: the file as it lies on disk;
//   otherwise: a selector byte choosing a known expression, then the file
//     without that expression's code, which the target puts back at the
//     known code offset (when the input reaches it), so that every mutation
//     lands on what the loader checks: the header, the name table, the sizes
//     and the bytes after the expression.
// Bytes after the recorded size, which the loader ignores, become extra
// parameters, one per line. Each input is stamped one second later than the
// one before, so that every load reads the file anew.
#include "fuzz/check_input.h"
#include "fuzz/exclude_list_sources.h"
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qorv/exclude_list.h"
#include "qorv/install_dir.h"
#include "qorv/target_checks.h"

namespace {

// Fields of the compiled-expression header (64 bytes) that the target reads.
constexpr size_t header_size = 64;
constexpr uint64_t pcre_magic = 0x50435245; // "PCRE" as a host integer
constexpr size_t size_at = 4;
constexpr size_t options_at = 8;
constexpr size_t name_table_offset_at = 34;
constexpr size_t name_entry_size_at = 36;
constexpr size_t name_count_at = 38;

uint64_t field(const unsigned char *re, size_t at, size_t n)
{
    return qorv_fuzz::load_le(re + at, n);
}

// Offset of the code: after the name table.
uint64_t code_start(const unsigned char *re)
{
    return field(re, name_table_offset_at, 2) +
           field(re, name_count_at, 2) * field(re, name_entry_size_at, 2);
}

// What decides how the matcher reads an expression's code: the code itself
// (from the end of the name table to the recorded size) and the options that
// change how its bytes are read (UTF-8 characters, Unicode properties).
// Other header fields may vary: the matcher reads them as settings.
constexpr uint64_t code_reading_options = PCRE_UTF8 | PCRE_UCP;

struct code_view {
    uint64_t options;
    std::string code;
    uint64_t code_at;
};

code_view view_of(const unsigned char *re)
{
    const uint64_t size = field(re, size_at, 4);
    const uint64_t at = code_start(re);
    code_view v{field(re, options_at, 4) & code_reading_options, {}, at};
    if (at < size)
        v.code.assign(reinterpret_cast<const char *>(re) + at, size - at);
    return v;
}

// The known expressions, compiled once.
const std::vector<code_view> &known()
{
    static const std::vector<code_view> views = [] {
        std::vector<code_view> out;
        for (const qorv_fuzz::exclude_source &s : qorv_fuzz::exclude_sources) {
            const char *err = nullptr;
            int at = 0;
            pcre *re = pcre_compile(s.pattern, s.options, &err, &at, nullptr);
            if (re == nullptr)
                std::abort();
            out.push_back(view_of(reinterpret_cast<const unsigned char *>(re)));
            pcre_free(re);
        }
        return out;
    }();
    return views;
}

// Whether the loaded expression runs code the target knows to be sound.
bool runs_known_code(const unsigned char *re)
{
    const code_view v = view_of(re);
    for (const code_view &k : known())
        if (v.options == k.options && v.code == k.code)
            return true;
    return false;
}

// Parameters of every call: absolute and relative paths, a path through the
// temporary directory that resolves, one that does not, and edge lengths.
std::vector<std::string> fixed_params()
{
    return {"/var/www/wp-admin/index.php",
            "/srv/site/a.php",
            "cache/x.php",
            "../www/vendor/lib.php",
            qorv_fuzz::temp_dir() + "/" QORV_EXCLUDE_LIST_FILE,
            "/var/www/cache/a/b/c.inc",
            "/home/u/u.php",
            "/var/www/uploads/IMG_01.JPG",
            std::string(1100, 'x'),
            ""};
}

// The bytes of `file` after its recorded size, one parameter per line.
std::vector<std::string> trailing_params(const std::string &file)
{
    std::vector<std::string> out;
    if (file.size() < header_size)
        return out;
    const uint64_t recorded =
        qorv_fuzz::load_le(reinterpret_cast<const uint8_t *>(file.data()) + size_at, 4);
    if (recorded >= file.size())
        return out;
    const std::string rest = file.substr(recorded);
    size_t start = 0;
    while (start <= rest.size() && out.size() < QORV_FUNC_PARAM_SLOTS) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos)
            end = rest.size();
        out.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The file an input stands for (see the top of this file).
std::string file_of(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    if (size == 0 || (size >= 4 && qorv_fuzz::load_le(data, 4) == pcre_magic))
        return in;
    const code_view &k = known()[data[0] % known().size()];
    std::string file = in.substr(1);
    if (file.size() >= k.code_at)
        file.insert(k.code_at, k.code);
    return file;
}

// Runs the exclusion test over `params` in calls of at most ten parameters,
// with the switch on and then off (off must exclude nothing).
void run_test(const std::vector<std::string> &params)
{
    for (size_t from = 0; from < params.size(); from += QORV_FUNC_PARAM_SLOTS) {
        std::vector<std::string> call(params.begin() + from,
                                      params.begin() + std::min(params.size(), from + QORV_FUNC_PARAM_SLOTS));
        qorv_fuzz::begin_call(call, "/var/www/site/index.php");
        qorv_check_exclude_list();
        qorv_set_exclude_list_opt(0);
        if (qorv_check_exclude_list() != 0)
            std::abort();
        qorv_set_exclude_list_opt(1);
    }
    qorv_fuzz::end_calls();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = qorv_set_install_dir(qorv_fuzz::temp_dir().c_str()) == 0;
    if (!installed)
        std::abort();
    static const std::vector<std::string> params = fixed_params();
    static time_t stamp = 1000000000;
    const std::string file = file_of(data, size);
    std::string path = qorv_fuzz::write_temp_file(QORV_EXCLUDE_LIST_FILE, file);
    ++stamp;
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        std::abort();
    qorv_load_exclude_list(nullptr);
    qorv_load_exclude_list("/var/www");
    if (qorv_exclude_list.pattern != nullptr && runs_known_code(qorv_exclude_list.pattern)) {
        std::vector<std::string> all = params;
        for (std::string &p : trailing_params(file))
            all.push_back(std::move(p));
        run_test(all);
    }
    qorv_free_exclude_list();
    return 0;
}
