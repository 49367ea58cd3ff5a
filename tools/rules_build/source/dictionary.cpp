// The readers of the keys `version`, `functions` and `codes`: the function
// dictionary (name, code, info or param_check) and the code dictionary of
// names that have a flow code but no watched function.
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

namespace {

// A PHP label: a letter, "_" or a byte above 0x7f, then also digits.
size_t php_label_end(const std::string &s, size_t at)
{
    auto start = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    };
    if (at >= s.size() || !start(static_cast<unsigned char>(s[at])))
        return std::string::npos;
    while (at < s.size() && (start(static_cast<unsigned char>(s[at])) ||
                             (s[at] >= '0' && s[at] <= '9')))
        ++at;
    return at;
}

// A function name (labels joined by "\\" for a namespace) or Class::method,
// the class named as a function is and the method a plain label.
bool php_callable_name(const std::string &s)
{
    size_t at = 0;
    for (;;) {
        at = php_label_end(s, at);
        if (at == std::string::npos)
            return false;
        if (at == s.size())
            return true;
        if (s[at] == '\\') {
            ++at;
            continue;
        }
        if (s.compare(at, 2, "::") != 0)
            return false;
        at = php_label_end(s, at + 2);
        return at == s.size();
    }
}

// A name of the function dictionary, in lower case.
std::string dictionary_name(reader &rd, const YAML::Node &n, const std::string &where)
{
    std::string name = rd.text(n, where, false);
    if (name.find('\0') != std::string::npos)
        rd.fail(n, where, "a function name cannot hold a NUL byte");
    if (!php_callable_name(name))
        rd.fail(n, where, "\"" + name + "\" is neither a function name nor Class::method");
    return php_name_key(name);
}

// Enters the code `n` of `name` into both dictionaries; each code has one owner.
char add_code(reader &rd, sources_state &st, const YAML::Node &n, const std::string &at,
              const std::string &name, bool is_function)
{
    std::string code = rd.text(n, at);
    if (code.size() != 1)
        rd.fail(n, at, "code \"" + code + "\" is not one character");
    if (code[0] == '|')
        rd.fail(n, at, "\"|\" cannot be a code");
    if (code[0] == '\0')
        rd.fail(n, at, "a NUL byte cannot be a code");
    auto [it, fresh] = st.code_owner.emplace(code, std::make_pair(name, n.Mark()));
    if (!fresh)
        rd.fail(n, at,
                std::string(is_function ? "two functions with" : "") +
                    (is_function ? " one code: " : "code already used: ") + "\"" + code +
                    "\" is also the code of " + it->second.first);
    st.dict.code_of.emplace_back(name, code[0]);
    st.dict.codes += code;
    st.set.db.code_dict.emplace_back(code, name);
    return code[0];
}

} // namespace

void read_version(reader &rd, sources_state &, const YAML::Node &n, const char *key)
{
    rd.integer(n, key, 1, 1);
}

void read_functions(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &f, const std::string &at) {
        rd.check_keys(f, at, {"name", "code", "info", "param_check"});
        if (!f["name"] || !f["code"])
            rd.fail(f, at, "a function needs name and code");
        std::string name = dictionary_name(rd, f["name"], at + ".name");
        if (!st.func_names.insert(name).second)
            rd.fail(f["name"], at + ".name", "function \"" + name + "\" given twice");
        std::string info = "00";
        if (f["info"]) {
            info = rd.text(f["info"], at + ".info");
            if (info.size() != 2)
                rd.fail(f["info"], at + ".info", "info is two characters");
        }
        if (const YAML::Node pc = f["param_check"]) {
            if (f["info"])
                rd.fail(pc, at + ".param_check", "give info or param_check, not both");
            int digit = 0;
            for (const std::string &t : rd.texts(pc, at + ".param_check", false))
                digit |= t == "patterns" ? 4 : t == "domains" ? 2 : -1;
            if (digit < 0)
                rd.fail(pc, at + ".param_check", "name patterns and/or domains");
            info[1] = static_cast<char>('0' + digit);
        }
        char code = add_code(rd, st, f["code"], at + ".code", name, true);
        st.set.db.func_dict.emplace_back(name, std::string(1, code) + info);
    });
}

void read_codes(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &c, const std::string &at) {
        rd.check_keys(c, at, {"code", "name"});
        if (!c["name"] || !c["code"])
            rd.fail(c, at, "a code needs code and name");
        std::string name = dictionary_name(rd, c["name"], at + ".name");
        add_code(rd, st, c["code"], at + ".code", name, false);
    });
}

} // namespace qorv::rules_build::source
