// What a file of a rules set is, and where a file goes in one, by name.
#include "util/install_layout.h"

namespace qorv::layout {

namespace {

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether `s` starts with `prefix`; then *rest is what follows it.
bool after(std::string_view s, std::string_view prefix, std::string_view *rest)
{
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    *rest = s.substr(prefix.size());
    return true;
}

// Whether `s` is a NAME followed by `suffix`: a non-empty NAME without "/".
bool named(std::string_view s, std::string_view suffix)
{
    return s.size() > suffix.size() && ends_with(s, suffix) &&
           s.find('/') == std::string_view::npos;
}

// What a file of a database location is, by its base name.
file_kind database_kind(std::string_view base)
{
    if (base == records_file)
        return file_kind::records;
    if (base == records_mapped_file)
        return file_kind::records_mapped;
    if (base == compiled_file)
        return file_kind::compiled;
    return file_kind::none;
}

} // namespace

file_kind kind_of(std::string_view rel) noexcept
{
    std::string_view rest;
    if (after(rel, versioned_dir, &rest))
        return database_kind(rest);
    if (file_kind k = database_kind(rel); k != file_kind::none)
        return k;
    if (rel == whitelist_file)
        return file_kind::whitelist;
    if (rel == exclude_list_file)
        return file_kind::exclude_list;
    if (after(rel, applications_dir, &rest))
        return named(rest, app_whitelist_suffix) ? file_kind::app_whitelist : file_kind::none;
    if (after(rel, script_rules_dir, &rest)) {
        if (rest == script_map_file)
            return file_kind::script_map;
        if (rest == script_map_mapped_file)
            return file_kind::script_map_mapped;
        if (named(rest, script_rule_suffix))
            return file_kind::script_rules;
        if (named(rest, script_rule_mapped_suffix))
            return file_kind::script_rules_mapped;
    }
    return file_kind::none;
}

const char *directory_of(std::string_view base, location l) noexcept
{
    if (base.find('/') != std::string_view::npos)
        return nullptr;
    if (database_kind(base) != file_kind::none)
        return database_dir(l);
    if (base == whitelist_file || base == exclude_list_file)
        return "";
    const bool hidden = !base.empty() && base[0] == '.';
    if (!hidden && named(base, app_whitelist_suffix))
        return applications_dir;
    if (base == script_map_file || base == script_map_mapped_file ||
        (!hidden && (named(base, script_rule_suffix) || named(base, script_rule_mapped_suffix))))
        return script_rules_dir;
    return nullptr;
}

} // namespace qorv::layout
