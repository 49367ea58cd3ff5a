// Tests of what an engine reports it has in use (qorv_engine_status): the
// form, file and signature of each database form, the last load through a
// failed open and the reload that mends it, the exclude list and the malware
// directory (in a generation of the installation directory too), the status
// without an engine, and the structures it refuses.
#include "qorv/embed.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "tests/core/core_fixture.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace b = qorv::builder;
using core_test::first_char_rule;
using core_test::one_group_db;

namespace {

class embed_status_test : public core_test::core_test_base {
protected:
    void SetUp() override
    {
        core_test_base::SetUp();
        std::ofstream(tree.path(".qorv-lock"));
        qorv_embed_options_init(&opts);
        opts.install_dir = tree.root().c_str();
    }
    void TearDown() override
    {
        qorv_engine_close(engine);
        core_test_base::TearDown();
    }

    // Writes a rule-record database with signature `sig` at `path` (and its
    // mapped dump beside it with `mapped`).
    static void write_records(const std::string &path, int64_t sig, bool mapped)
    {
        b::database db = one_group_db({first_char_rule(1, 's')});
        db.func_dict = {{"system", "s00"}};
        db.db_sig = sig;
        b::write_rules_database(db, path,
                                mapped ? std::optional<std::string>(path + "dump") : std::nullopt);
    }

    static void write_compiled(const std::string &path, int32_t sig)
    {
        b::pd_database pd;
        pd.db_sig = sig;
        b::pd_func f;
        f.name = "system";
        f.code = 's';
        b::pd_rule r;
        r.id = 7;
        r.group = b::pd_group{0, 1};
        f.rules.push_back(r);
        pd.funcs.push_back(f);
        pd.listed_funcs = {0};
        b::write_pd_database(pd, path);
    }

    qorv_embed_engine_status status(int expect = QORV_EMBED_OK)
    {
        qorv_embed_engine_status st;
        qorv_embed_engine_status_init(&st);
        EXPECT_EQ(qorv_engine_status(engine, &st), expect);
        return st;
    }

    qorv_test::install_tree tree;
    qorv_embed_options opts;
    qorv_engine *engine = nullptr;
};

// Each form: what is loaded, from which file, with which signature.
TEST_F(embed_status_test, FormFileAndSignatureOfEachForm)
{
    const struct {
        const char *name;
        int form;
        const char *file; // in the installation directory
        int64_t sig;
    } cases[] = {
        {"plain dump", QORV_EMBED_FORM_RECORDS_COPY, ".rules", 4102444800},
        {"mapped dump", QORV_EMBED_FORM_RECORDS_MAPPED, ".rulesdump", 26122101},
        {"compiled", QORV_EMBED_FORM_COMPILED, ".rules.v2", -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *f : {".rules", ".rulesdump", ".rules.v2"})
            std::filesystem::remove(tree.path(f));
        if (c.form == QORV_EMBED_FORM_COMPILED)
            write_compiled(tree.path(c.file), static_cast<int32_t>(c.sig));
        else
            write_records(tree.path(".rules"), c.sig, c.form == QORV_EMBED_FORM_RECORDS_MAPPED);
        int load_status = -1;
        ASSERT_EQ(qorv_engine_open(&opts, &engine, &load_status), QORV_EMBED_OK);
        const time_t opened = std::time(nullptr);
        qorv_embed_engine_status st = status();
        EXPECT_EQ(st.form, c.form);
        EXPECT_EQ(std::string(st.database_file), tree.path(c.file));
        EXPECT_EQ(st.signature, c.sig);
        EXPECT_EQ(std::string(st.install_dir), tree.root() + "/");
        EXPECT_EQ(st.load_status, 0);
        EXPECT_EQ(st.load_result, QORV_EMBED_OK);
        EXPECT_LE(st.load_time, opened);
        EXPECT_GE(st.load_time, opened - 5);
        qorv_engine_close(engine);
        engine = nullptr;
    }
}

// An open that loads nothing, then the reload that finds a set: the last
// load follows each step, and a reload that changes nothing keeps it.
TEST_F(embed_status_test, LastLoadThroughAFailedOpenAndItsReload)
{
    ASSERT_EQ(qorv_engine_open(&opts, &engine, nullptr), QORV_EMBED_LOAD_FAILED);
    qorv_embed_engine_status st = status();
    EXPECT_EQ(st.form, QORV_EMBED_FORM_NONE);
    EXPECT_STREQ(st.database_file, "");
    EXPECT_EQ(st.signature, 0);
    EXPECT_EQ(st.load_status, 2);
    EXPECT_STREQ(qorv_embed_load_status_text(st.load_status), "no usable database");
    EXPECT_EQ(st.load_result, QORV_EMBED_LOAD_FAILED);
    EXPECT_NE(st.load_time, 0);

    write_compiled(tree.path(".rules.v2"), 31);
    ASSERT_EQ(qorv_engine_reload(engine, nullptr), QORV_EMBED_RELOADED);
    st = status();
    EXPECT_EQ(st.form, QORV_EMBED_FORM_COMPILED);
    EXPECT_EQ(st.signature, 31);
    EXPECT_EQ(st.load_status, 0);
    EXPECT_EQ(st.load_result, QORV_EMBED_RELOADED);

    ASSERT_EQ(qorv_engine_reload(engine, nullptr), QORV_EMBED_UNCHANGED);
    EXPECT_EQ(status().load_result, QORV_EMBED_RELOADED);

    // A broken replacement: refused, the set in use and its file stay.
    b::write_file(tree.path(".rules.v2.new"), "not a database");
    std::filesystem::rename(tree.path(".rules.v2.new"), tree.path(".rules.v2"));
    ASSERT_EQ(qorv_engine_reload(engine, nullptr), QORV_EMBED_LOAD_FAILED);
    st = status();
    EXPECT_EQ(st.form, QORV_EMBED_FORM_COMPILED);
    EXPECT_EQ(st.signature, 31);
    EXPECT_EQ(st.load_result, QORV_EMBED_LOAD_FAILED);
    EXPECT_NE(st.load_status, 0);
}

// The exclude list and the malware directory as the engine set them up, in
// the generation the installation's link names; then both switched off.
TEST_F(embed_status_test, ExcludeListAndMalwareDirectoryInAGeneration)
{
    std::filesystem::create_directories(tree.path("generations/3"));
    std::filesystem::create_directory_symlink("generations/3", tree.path("current"));
    write_records(tree.path("generations/3/.rules"), 9, true);
    b::write_exclude_list(tree.path("generations/3/pd-combined-compiled"), "^/srv/excluded/");
    ASSERT_EQ(qorv_engine_open(&opts, &engine, nullptr), QORV_EMBED_OK);
    qorv_embed_engine_status st = status();
    EXPECT_EQ(std::string(st.database_file), tree.path("generations/3/.rulesdump"));
    EXPECT_EQ(st.exclude_list, 1);
    EXPECT_EQ(st.exclude_list_loaded, 1);
    EXPECT_EQ(std::string(st.exclude_list_file), tree.path("generations/3/pd-combined-compiled"));
    // The default malware directory, not made yet; a reload opens it once made.
    ASSERT_NE(st.malware_dir, nullptr);
    EXPECT_EQ(std::string(st.malware_dir), tree.root() + "/malware");
    EXPECT_EQ(st.malware_dir_open, 0);
    std::filesystem::create_directory(tree.path("malware"));
    qorv_engine_reload(engine, nullptr);
    EXPECT_EQ(status().malware_dir_open, 1);
    qorv_engine_close(engine);

    opts.exclude_list = 0;
    opts.malware_dir = "";
    ASSERT_EQ(qorv_engine_open(&opts, &engine, nullptr), QORV_EMBED_OK);
    st = status();
    EXPECT_EQ(st.exclude_list, 0);
    EXPECT_EQ(st.exclude_list_loaded, 0);
    EXPECT_STREQ(st.exclude_list_file, "");
    EXPECT_EQ(st.malware_dir, nullptr);
    EXPECT_EQ(st.malware_dir_open, 0);
}

// Without an engine (its options refused): the installation directory in
// use and nothing loaded. Structures of the wrong size or version are
// refused and left alone.
TEST_F(embed_status_test, WithoutAnEngineAndBadStructures)
{
    qorv_embed_engine_status st = status(QORV_EMBED_NOT_LOADED);
    EXPECT_EQ(std::string(st.install_dir), tree.root() + "/");
    EXPECT_EQ(st.form, QORV_EMBED_FORM_NONE);
    EXPECT_STREQ(st.database_file, "");
    EXPECT_EQ(st.load_status, -1);
    EXPECT_EQ(st.load_time, 0);

    EXPECT_EQ(qorv_engine_status(nullptr, nullptr), QORV_EMBED_BAD_ARGUMENT);
    qorv_embed_engine_status bad;
    qorv_embed_engine_status_init(&bad);
    bad.size = sizeof bad - 1;
    bad.form = 99;
    EXPECT_EQ(qorv_engine_status(nullptr, &bad), QORV_EMBED_BAD_ARGUMENT);
    EXPECT_EQ(bad.form, 99);
    qorv_embed_engine_status_init(&bad);
    bad.version = QORV_EMBED_VERSION + 1;
    bad.form = 99;
    EXPECT_EQ(qorv_engine_status(nullptr, &bad), QORV_EMBED_BAD_ARGUMENT);
    EXPECT_EQ(bad.form, 99);
}

} // namespace
