/* A module author's program built against an installed copy whose build chose
 * a dump key and a default installation directory of its own. It sees those
 * settings through the installed headers alone (argv gives the values the
 * build was configured with), and the library agrees with them: it loads from
 * that directory without being told, and a dump that the same build's rules
 * tool wrote opens with the headers' key. Exits 0 when all of this holds. */
#include <qorv/qorv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void fail(const char *what)
{
    fprintf(stderr, "%s\n", what);
    ++failures;
}

int main(int argc, char **argv)
{
    char version[64], flow[] = "e|r|b|";
    const char *dir;
    brp_region *dump;
    qorv_check_result res;
    long key;
    size_t n;

    if (argc != 4) {
        fprintf(stderr, "usage: build_settings_consumer KEY INSTALL_DIR VERSION\n");
        return 2;
    }
    key = strtol(argv[1], NULL, 0);

    if (BRP_DUMP_KEY != key)
        fail("BRP_DUMP_KEY is not the configured key");
    if (strcmp(QORV_DEFAULT_INSTALL_DIR, argv[2]) != 0)
        fail("QORV_DEFAULT_INSTALL_DIR is not the configured directory");
    sprintf(version, "%d.%d.%d", QORV_VERSION_MAJOR, QORV_VERSION_MINOR, QORV_VERSION_PATCH);
    if (strcmp(QORV_VERSION_STRING, argv[3]) != 0 || strcmp(version, argv[3]) != 0)
        fail("the version macros are not the package's version");

    dir = qorv_get_install_dir();
    n = strlen(QORV_DEFAULT_INSTALL_DIR);
    if (strncmp(dir, QORV_DEFAULT_INSTALL_DIR, n) != 0 || strcmp(dir + n, "/") != 0)
        fail("the library's default installation directory differs from the header's");

    dump = brp_restore_dump(QORV_DEFAULT_INSTALL_DIR "/sigs/PA_RULES_VERSION/.rules", BRP_DUMP_KEY);
    if (dump == NULL)
        fail("the rules tool's dump does not open with BRP_DUMP_KEY");
    free(dump);
    if (BRP_DUMP_KEY != 0x5A) {
        dump = brp_restore_dump(QORV_DEFAULT_INSTALL_DIR "/sigs/PA_RULES_VERSION/.rules", 0x5A);
        if (dump != NULL)
            fail("the rules tool's dump opens with the default key too");
        free(dump);
    }

    if (qorv_make_global_copy(NULL) != 0) {
        fail("no database loaded from the default installation directory");
    } else {
        qorv_set_cur_php_fname("/var/www/app.php", NULL, 0);
        memset(&res, 0, sizeof res);
        qorv_check_chain(NULL, &res, 0, "eval", flow, strlen(flow), 0, 0);
        if (res.recognizer != 4 || res.chain_id != 1001 || res.result != 1)
            fail("eval after base64_decode is not detected");
        qorv_free_queue();
        qorv_free_global_copy();
    }
    return failures ? 1 : 0;
}
