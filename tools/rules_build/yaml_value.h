// The JSON kind of a YAML node, as a JSON reader of the same text would see
// it: quoted scalars are texts; plain scalars are null, booleans, integers or
// numbers when they are spelled as such, texts otherwise.
#pragma once

#include <yaml-cpp/yaml.h>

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
    if (n.Tag() == "!") // quoted or block scalar
        return value_kind::text;
    const std::string &s = n.Scalar();
    if (s == "~" || s == "null" || s == "Null" || s == "NULL")
        return value_kind::null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
        return value_kind::boolean;
    // [-+]?digits, then for a number an optional fraction and exponent.
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    auto digits = [&](size_t &p) {
        size_t from = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        return p - from;
    };
    size_t whole = digits(i);
    if (whole > 0 && i == s.size())
        return value_kind::integer;
    size_t frac = 0;
    bool dot = i < s.size() && s[i] == '.';
    if (dot) {
        ++i;
        frac = digits(i);
    }
    if (whole + frac > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '-' || s[j] == '+'))
            ++j;
        if (digits(j) > 0)
            i = j;
    }
    if (whole + frac > 0 && i == s.size())
        return value_kind::number;
    return value_kind::text;
}

inline const char *kind_name(value_kind k)
{
    switch (k) {
    case value_kind::null:
        return "null";
    case value_kind::boolean:
        return "a boolean";
    case value_kind::integer:
        return "an integer";
    case value_kind::number:
        return "a number";
    case value_kind::text:
        return "a text";
    case value_kind::list:
        return "a list";
    case value_kind::mapping:
        return "a mapping";
    }
    return "?";
}

} // namespace qorv::rules_build
