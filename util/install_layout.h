// The layout of an installation directory: every directory and file name
// that its readers (the loader, the compiled-database reader, the script rule
// store, the exclude list) and its writer (the rules tool) use, in one place.
//
// In the installation directory itself:
//
//   .qorv-lock                         lock file of the readers and the writer
//   generations/N/                     one complete rules set, laid out as below
//   current -> generations/N           the set in use, replaced by one rename
//
// In a set (a generation, or the directory itself when it has none):
//
//   sigs/PA_RULES_VERSION/.rules       rule-record database (versioned location)
//   sigs/PA_RULES_VERSION/.rulesdump   its mapped form
//   sigs/PA_RULES_VERSION/.rules.v2    compiled pattern database
//   .rules  .rulesdump  .rules.v2      the same at the top location
//   rules_whitelist                    scripts exempted per rule
//   applications/NAME_rules_whitelist  the whitelist of application NAME
//   velmora.compiled.rules/            script rules: the script map
//                                      autorules.slist (and ...dump) and one
//                                      NAME.srule (and NAME.sruledump) per file
//   pd-combined-compiled               exclude list
//
// Every mapped form is its plain file's name followed by "dump". The names
// are compile-time constants; paths are made from them with the installation
// directory (qorv/install_dir.h) or the generation in use (util/data_dir.h).
// The public headers publish two of them under their own macros,
// QORV_SCRIPT_RULES_DIR and QORV_EXCLUDE_LIST_FILE; the modules that read
// those files check at compile time that both agree with this layout.
#ifndef QORV_UTIL_INSTALL_LAYOUT_H
#define QORV_UTIL_INSTALL_LAYOUT_H

#include <cstddef>
#include <string_view>

namespace qorv::layout {

namespace detail {

template <size_t N>
struct joined {
    char text[N] = {};
};

// The pieces one after the other, NUL-terminated.
template <size_t... N>
constexpr joined<(N + ...) - sizeof...(N) + 1> join(const char (&...pieces)[N])
{
    joined<(N + ...) - sizeof...(N) + 1> out;
    size_t at = 0;
    auto add = [&](const char *p, size_t n) {
        for (size_t i = 0; i + 1 < n; ++i)
            out.text[at++] = p[i];
    };
    (add(pieces, N), ...);
    return out;
}

} // namespace detail

// Every name below is a NUL-terminated char array; the names made of
// others are joined at compile time from their pieces (detail::).

// ---- The installation directory itself ------------------------------------

inline constexpr char lock_file[] = ".qorv-lock";
inline constexpr char generations_dir[] = "generations";
inline constexpr char generation_link[] = "current";
// What the link names: generations_prefix followed by the number.
namespace detail {
inline constexpr auto generations_prefix = join(generations_dir, "/");
} // namespace detail
inline constexpr const auto &generations_prefix = detail::generations_prefix.text;

// ---- A rules set ------------------------------------------------------------

// Where a set keeps its databases: the versioned location (the default) or
// the top of the set.
enum class location : unsigned char { versioned, top };

inline constexpr char versioned_top[] = "sigs";
namespace detail {
inline constexpr auto versioned_dir = join(versioned_top, "/PA_RULES_VERSION/");
} // namespace detail
inline constexpr const auto &versioned_dir = detail::versioned_dir.text;

// The suffix that makes a plain dump's name the name of its mapped form.
inline constexpr char mapped_suffix[] = "dump";

inline constexpr char records_file[] = ".rules";
inline constexpr char compiled_file[] = ".rules.v2";
namespace detail {
inline constexpr auto records_mapped_file = join(records_file, mapped_suffix);
inline constexpr auto versioned_records = join(layout::versioned_dir, records_file);
inline constexpr auto versioned_records_mapped =
    join(layout::versioned_dir, records_file, mapped_suffix);
inline constexpr auto versioned_compiled = join(layout::versioned_dir, compiled_file);
} // namespace detail
inline constexpr const auto &records_mapped_file = detail::records_mapped_file.text;
inline constexpr const auto &versioned_records = detail::versioned_records.text;
inline constexpr const auto &versioned_records_mapped = detail::versioned_records_mapped.text;
inline constexpr const auto &versioned_compiled = detail::versioned_compiled.text;

// The directory of the databases at `l`: versioned_dir or "".
constexpr const char *database_dir(location l)
{
    return l == location::versioned ? versioned_dir : "";
}

inline constexpr char whitelist_file[] = "rules_whitelist";
inline constexpr char applications_top[] = "applications";
namespace detail {
inline constexpr auto applications_dir = join(applications_top, "/");
inline constexpr auto app_whitelist_suffix = join("_", whitelist_file);
} // namespace detail
inline constexpr const auto &applications_dir = detail::applications_dir.text;
// An application's whitelist: applications_dir, NAME, app_whitelist_suffix.
inline constexpr const auto &app_whitelist_suffix = detail::app_whitelist_suffix.text;

inline constexpr char script_rules_top[] = "velmora.compiled.rules";
inline constexpr char script_map_file[] = "autorules.slist";
// A script rule file: script_rules_dir, NAME, script_rule_suffix.
inline constexpr char script_rule_suffix[] = ".srule";
namespace detail {
inline constexpr auto script_rules_dir = join(script_rules_top, "/");
inline constexpr auto script_map_mapped_file = join(script_map_file, mapped_suffix);
inline constexpr auto script_map = join(script_rules_top, "/", script_map_file);
inline constexpr auto script_map_mapped =
    join(script_rules_top, "/", script_map_file, mapped_suffix);
inline constexpr auto script_rule_mapped_suffix = join(script_rule_suffix, mapped_suffix);
} // namespace detail
inline constexpr const auto &script_rules_dir = detail::script_rules_dir.text;
inline constexpr const auto &script_map_mapped_file = detail::script_map_mapped_file.text;
inline constexpr const auto &script_map = detail::script_map.text;
inline constexpr const auto &script_map_mapped = detail::script_map_mapped.text;
inline constexpr const auto &script_rule_mapped_suffix = detail::script_rule_mapped_suffix.text;

inline constexpr char exclude_list_file[] = "pd-combined-compiled";

// Every top-level name a set can hold, for the writer's links from the
// installation directory into the generation in use.
inline constexpr const char *set_top_names[] = {
    whitelist_file, applications_top,    script_rules_top, versioned_top,
    records_file,   records_mapped_file, compiled_file,    exclude_list_file};

// ---- What a file of a set is ----------------------------------------------

enum class file_kind : unsigned char {
    none, // a name no reader of the set looks for
    records,
    records_mapped,
    compiled,
    whitelist,
    app_whitelist,
    exclude_list,
    script_map,
    script_map_mapped,
    script_rules,
    script_rules_mapped,
};

// What the file at `rel`, a path relative to a set ("sigs/PA_RULES_VERSION/.rules",
// "applications/shop_rules_whitelist"), is to the readers of the set: by its
// name and directory alone. A NAME (of an application or a script rule file)
// is any non-empty text without "/".
file_kind kind_of(std::string_view rel) noexcept;

// The directory (relative to a set, "" for its top) where the file of base
// name `base` goes in a set whose databases are at `l`, or null when `base`
// names no file of a set. A NAME here must not start with ".", so that a
// database's own name (".rules") is never taken for a script rule file or an
// application's whitelist.
const char *directory_of(std::string_view base, location l) noexcept;

// Whether a file of `kind` has a mapped form, named by mapped_suffix after
// its own name.
constexpr bool has_mapped_form(file_kind kind)
{
    return kind == file_kind::records || kind == file_kind::script_map ||
           kind == file_kind::script_rules;
}

// Whether a file of `kind` is the mapped form of another.
constexpr bool is_mapped_form(file_kind kind)
{
    return kind == file_kind::records_mapped || kind == file_kind::script_map_mapped ||
           kind == file_kind::script_rules_mapped;
}

} // namespace qorv::layout

#endif
