// The installation directory's layout: the names are what installed
// directories hold (a change would make every existing installation
// unreadable), and the classification by name that the rules tool uses for
// the loader's size bounds and for placing files made elsewhere.
#include "util/install_layout.h"

#include "qorv/exclude_list.h"
#include "qorv/script_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace layout = qorv::layout;
using layout::file_kind;

TEST(InstallLayout, NamesOfInstalledDirectories)
{
    // Both sides are held as std::string, so the comparison is of text and not of pointers. The
    // expected names are spelled out here, except the two taken from the public headers: those
    // rows keep the layout and the headers in agreement.
    const std::pair<std::string, std::string> names[] = {
        {layout::lock_file, ".qorv-lock"},
        {layout::generation_link, "current"},
        {layout::generations_prefix, "generations/"},
        {layout::versioned_records, "sigs/PA_RULES_VERSION/.rules"},
        {layout::versioned_records_mapped, "sigs/PA_RULES_VERSION/.rulesdump"},
        {layout::versioned_compiled, "sigs/PA_RULES_VERSION/.rules.v2"},
        {layout::records_mapped_file, ".rulesdump"},
        {layout::compiled_file, ".rules.v2"},
        {layout::whitelist_file, "rules_whitelist"},
        {layout::applications_dir, "applications/"},
        {layout::app_whitelist_suffix, "_rules_whitelist"},
        {layout::script_rules_dir, QORV_SCRIPT_RULES_DIR},
        {layout::script_map, "velmora.compiled.rules/autorules.slist"},
        {layout::script_map_mapped, "velmora.compiled.rules/autorules.slistdump"},
        {layout::script_rule_mapped_suffix, ".sruledump"},
        {layout::exclude_list_file, QORV_EXCLUDE_LIST_FILE},
    };
    for (const auto &[have, want] : names)
        EXPECT_EQ(have, want);
    // The top location is the empty string, not null, so a file name can be appended to either
    // result without a special case.
    EXPECT_STREQ(layout::database_dir(layout::location::top), "");
    EXPECT_STREQ(layout::database_dir(layout::location::versioned), "sigs/PA_RULES_VERSION/");
}

TEST(InstallLayout, KindOfAPathInASet)
{
    // Paths are relative to the root of a set, and the directory counts as much as the base name.
    // ".rules" is a database at the top or below "sigs/PA_RULES_VERSION/", but "sigs/.rules" is
    // nothing. The names with a free part need at least one character there and no further slash,
    // so "applications/_rules_whitelist" and "applications/a/b_rules_whitelist" are both refused.
    const std::pair<const char *, file_kind> cases[] = {
        {".rules", file_kind::records},
        {"sigs/PA_RULES_VERSION/.rulesdump", file_kind::records_mapped},
        {"sigs/PA_RULES_VERSION/.rules.v2", file_kind::compiled},
        {".rules.v2", file_kind::compiled},
        {"rules_whitelist", file_kind::whitelist},
        {"applications/shop_rules_whitelist", file_kind::app_whitelist},
        {"applications/.x_rules_whitelist", file_kind::app_whitelist}, // a name the tool accepts
        {"pd-combined-compiled", file_kind::exclude_list},
        {"velmora.compiled.rules/autorules.slist", file_kind::script_map},
        {"velmora.compiled.rules/autorules.slistdump", file_kind::script_map_mapped},
        {"velmora.compiled.rules/shop.srule", file_kind::script_rules},
        {"velmora.compiled.rules/autorules.slist.srule", file_kind::script_rules},
        {"velmora.compiled.rules/shop.sruledump", file_kind::script_rules_mapped},
        // Near misses: no reader looks for these.
        {"sigs/PA_RULES_VERSION/x.rules", file_kind::none},
        {"sigs/.rules", file_kind::none},
        {"other/.rules", file_kind::none},
        {"applications/_rules_whitelist", file_kind::none},
        {"applications/a/b_rules_whitelist", file_kind::none},
        {"shop_rules_whitelist", file_kind::none},
        {"rules_whitelistdump", file_kind::none},
        {"velmora.compiled.rules/.srule", file_kind::none},
        {"velmora.compiled.rules/sub/x.srule", file_kind::none},
        {"shop.srule", file_kind::none},
        {"autorules.slist", file_kind::none},
        {"", file_kind::none},
    };
    // The enumeration values are cast to int so that a failure prints readable numbers; the path
    // is added to tell the rows apart.
    for (const auto &[rel, kind] : cases)
        EXPECT_EQ(static_cast<int>(layout::kind_of(rel)), static_cast<int>(kind)) << rel;
}

TEST(InstallLayout, DirectoryOfABaseName)
{
    using layout::location;
    // One row asks where a file with this bare name belongs when the database goes to the given
    // location. The location moves ".rules" into the versioned directory, while "rules_whitelist"
    // stays at the top even with location::versioned.
    struct row {
        const char *base;
        location at;
        const char *dir; // null: no file of a set
    };
    // This direction is stricter than kind_of: ".x_rules_whitelist" has no directory here,
    // although kind_of accepts it once it lies in "applications/". A name that already contains a
    // slash is refused as well.
    const row cases[] = {
        {".rules", location::versioned, "sigs/PA_RULES_VERSION/"},
        {".rulesdump", location::top, ""},
        {".rules.v2", location::top, ""},
        {"rules_whitelist", location::versioned, ""},
        {"pd-combined-compiled", location::versioned, ""},
        {"shop_rules_whitelist", location::versioned, "applications/"},
        {"autorules.slist", location::top, "velmora.compiled.rules/"},
        {"autorules.slistdump", location::top, "velmora.compiled.rules/"},
        {"shop.srule", location::versioned, "velmora.compiled.rules/"},
        {"shop.sruledump", location::versioned, "velmora.compiled.rules/"},
        // A hidden NAME is not taken for a script rule file or an application.
        {".x.srule", location::versioned, nullptr},
        {".x_rules_whitelist", location::versioned, nullptr},
        {".srule", location::versioned, nullptr},
        {"_rules_whitelist", location::versioned, nullptr},
        {"a.yaml", location::versioned, nullptr},
        {"sigs", location::versioned, nullptr},
        {"a/.rules", location::versioned, nullptr},
    };
    for (const row &r : cases) {
        const char *dir = layout::directory_of(r.base, r.at);
        // Null and "" are different answers: null means the name belongs to no set, "" means the
        // file goes to the top directory.
        if (r.dir == nullptr) {
            EXPECT_EQ(dir, nullptr) << r.base;
            continue;
        }
        // This has to be a fatal check, as building a std::string from a null pointer below would
        // be undefined.
        ASSERT_NE(dir, nullptr) << r.base;
        EXPECT_STREQ(dir, r.dir) << r.base;
        // Where a file is placed is where the readers look for it.
        EXPECT_NE(static_cast<int>(layout::kind_of(std::string(dir) + r.base)),
                  static_cast<int>(file_kind::none))
            << r.base;
    }
}

TEST(InstallLayout, MappedFormsAndTopNames)
{
    // Each plain dump's mapped form is its name and the suffix, and the two
    // kinds pair up.
    const std::pair<std::string, file_kind> plain[] = {
        {layout::versioned_records, file_kind::records_mapped},
        {layout::script_map, file_kind::script_map_mapped},
        {std::string(layout::script_rules_dir) + "x" + layout::script_rule_suffix,
         file_kind::script_rules_mapped},
    };
    // For example "x" with the script rule suffix is of kind script_rules, and with mapped_suffix
    // appended it must become script_rules_mapped. A new plain kind that has a mapped form needs a
    // row above.
    for (const auto &[rel, mapped] : plain) {
        EXPECT_TRUE(layout::has_mapped_form(layout::kind_of(rel))) << rel;
        EXPECT_EQ(static_cast<int>(layout::kind_of(rel + layout::mapped_suffix)),
                  static_cast<int>(mapped))
            << rel;
        EXPECT_TRUE(layout::is_mapped_form(mapped));
    }
    // Every file kind lies below one of the top names the writer links.
    const char *examples[] = {".rules", ".rulesdump", ".rules.v2", "sigs/PA_RULES_VERSION/.rules",
                              "rules_whitelist", "applications/a_rules_whitelist",
                              "velmora.compiled.rules/a.srule", "pd-combined-compiled"};
    // The top name is the part before the first slash: "applications/a_rules_whitelist" gives
    // "applications". Without a slash find returns npos and substr keeps the whole name, as for
    // ".rules".
    for (const std::string rel : examples) {
        const std::string top = rel.substr(0, rel.find('/'));
        bool listed = false;
        // top is a std::string, so this compares text although the list holds C strings.
        for (const char *name : layout::set_top_names)
            listed = listed || top == name;
        EXPECT_TRUE(listed) << rel;
    }
}
