// The JSON kind of a YAML node, as a JSON reader of the same text would see
// it: quoted scalars are texts; plain scalars are null, booleans, integers or
// numbers when they are spelled as such, texts otherwise.
#pragma once

#include <yaml-cpp/yaml.h>

#include <regex>
#include <string>

namespace qorv::rules_build {

enum class value_kind { null, boolean, integer, number, text, list, mapping };

inline value_kind kind_of(const YAML::Node &n)
{
    if (!n.IsDefined() || n.IsNull())
        return value_kind::null;
    if (n.IsSequence())
        return value_kind::list;
    if (n.IsMap())
        return value_kind::mapping;
    if (n.Tag() == "!")  // quoted or block scalar
        return value_kind::text;
    static const std::regex null_re("~|null|Null|NULL");
    static const std::regex bool_re("true|True|TRUE|false|False|FALSE");
    static const std::regex int_re("[-+]?[0-9]+");
    static const std::regex num_re("[-+]?([0-9]+\\.[0-9]*|\\.[0-9]+|[0-9]+)([eE][-+]?[0-9]+)?");
    const std::string &s = n.Scalar();
    if (std::regex_match(s, null_re))
        return value_kind::null;
    if (std::regex_match(s, bool_re))
        return value_kind::boolean;
    if (std::regex_match(s, int_re))
        return value_kind::integer;
    if (std::regex_match(s, num_re))
        return value_kind::number;
    return value_kind::text;
}

inline const char *kind_name(value_kind k)
{
    switch (k) {
    case value_kind::null: return "null";
    case value_kind::boolean: return "a boolean";
    case value_kind::integer: return "an integer";
    case value_kind::number: return "a number";
    case value_kind::text: return "a text";
    case value_kind::list: return "a list";
    case value_kind::mapping: return "a mapping";
    }
    return "?";
}

}  // namespace qorv::rules_build
