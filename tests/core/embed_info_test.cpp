// Tests of what an alert reads of a check through the engine: the text of
// the rule's info (a text info of either database form comes back as its
// text, an integer info or an address outside the set in use as nothing) and
// the current script.
#include "qorv/embed.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "tests/core/core_fixture.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace b = qorv::builder;
using core_test::first_char_rule;
using core_test::one_group_db;

namespace {

class embed_info_test : public core_test::core_test_base {
protected:
    void SetUp() override
    {
        core_test_base::SetUp();
        std::ofstream(tree.path(".qorv-lock"));
    }
    void TearDown() override
    {
        qorv_engine_close(engine);
        core_test_base::TearDown();
    }

    void open()
    {
        qorv_embed_options o;
        qorv_embed_options_init(&o);
        o.install_dir = tree.root().c_str();
        ASSERT_EQ(qorv_engine_open(&o, &engine, nullptr), QORV_EMBED_OK);
        qorv_embed_request r;
        qorv_embed_request_init(&r);
        r.script = "/srv/site/index.php";
        ASSERT_EQ(qorv_engine_begin_request(engine, &r, nullptr), QORV_EMBED_OK);
    }

    // The info text of the verdict of one call of `name` with code `code`
    // ("" when there is none), and the verdict's rule in `rule`.
    std::string text_of_call(const char *name, char code, int32_t *rule)
    {
        qorv_embed_function fn{};
        auto find = [](const char *n, const qorv_embed_function *f, void *payload) {
            auto *want = static_cast<std::pair<const char *, qorv_embed_function *> *>(payload);
            if (std::string(n) == want->first)
                *want->second = *f;
        };
        std::pair<const char *, qorv_embed_function *> want{name, &fn};
        qorv_engine_foreach_function(engine, find, &want);
        qorv_embed_call c;
        qorv_embed_call_init(&c);
        c.code = code;
        qorv_embed_verdict v;
        qorv_embed_verdict_init(&v);
        EXPECT_EQ(qorv_engine_check_call(engine, name, &fn, &c, &v), QORV_EMBED_OK);
        *rule = v.rule_id;
        size_t len = 99;
        const char *text = qorv_engine_info_text(engine, v.rule_info, &len);
        if (text == nullptr) {
            EXPECT_EQ(len, 0u);
            return "";
        }
        return std::string(text, len);
    }

    qorv_test::install_tree tree;
    qorv_engine *engine = nullptr;
};

TEST_F(embed_info_test, RuleRecords)
{
    b::rule text = first_char_rule(1, 't');
    text.info_text = "shell after upload";
    b::rule number = first_char_rule(2, 'n');
    number.info = 4242;
    b::database db = one_group_db({text, number});
    db.func_dict = {{"system", "t00"}, {"exec", "n00"}};
    b::write_rules_database(db, tree.path(".rules"));
    open();
    int32_t rule = 0;
    EXPECT_EQ(text_of_call("system", 't', &rule), "shell after upload");
    EXPECT_EQ(rule, 1);
    EXPECT_EQ(text_of_call("exec", 'n', &rule), "");
    EXPECT_EQ(rule, 2);
    // An address that is no text of the set, 0, and null arguments.
    size_t len = 1;
    const char local[] = "not in the set";
    EXPECT_EQ(qorv_engine_info_text(engine, reinterpret_cast<uintptr_t>(local), &len), nullptr);
    EXPECT_EQ(qorv_engine_info_text(engine, 0, &len), nullptr);
    EXPECT_EQ(qorv_engine_info_text(nullptr, reinterpret_cast<uintptr_t>(local), &len), nullptr);
    EXPECT_EQ(qorv_engine_info_text(engine, 1, nullptr), nullptr);
}

TEST_F(embed_info_test, CompiledPatternDatabase)
{
    b::pd_database pd;
    b::pd_func f;
    f.name = "system";
    f.code = 's';
    b::pd_rule r;
    r.id = 7;
    r.group = b::pd_group{0, 1};
    r.info = "compiled rule text";
    f.rules.push_back(r);
    pd.funcs.push_back(f);
    pd.listed_funcs = {0};
    b::write_pd_database(pd, tree.path(".rules.v2"));
    open();
    int32_t rule = 0;
    EXPECT_EQ(text_of_call("system", 's', &rule), "compiled rule text");
    EXPECT_EQ(rule, 7);
}

// The request's script, then the file of each checked call with an eval's
// tail cut, and nothing after the request.
TEST_F(embed_info_test, ScriptOfTheChecks)
{
    b::database db = one_group_db({first_char_rule(1, 't')});
    db.func_dict = {{"system", "t00"}};
    b::write_rules_database(db, tree.path(".rules"));
    open();
    EXPECT_STREQ(qorv_engine_script(engine), "/srv/site/index.php");
    qorv_embed_function fn{'t', 0, nullptr};
    qorv_embed_call c;
    qorv_embed_call_init(&c);
    c.script = "/srv/site/lib.php(12) : eval()'d code";
    c.code = 't';
    qorv_embed_verdict v;
    qorv_embed_verdict_init(&v);
    ASSERT_EQ(qorv_engine_check_call(engine, "system", &fn, &c, &v), QORV_EMBED_OK);
    EXPECT_EQ(v.rule_id, 1);
    EXPECT_STREQ(qorv_engine_script(engine), "/srv/site/lib.php");
    qorv_engine_end_request(engine);
    EXPECT_STREQ(qorv_engine_script(engine), "");
    EXPECT_STREQ(qorv_engine_script(nullptr), "");
}

} // namespace
