/* A program of a module author, built against an installed copy of the
 * library through pkg-config or find_package: it includes only installed
 * headers, loads databases from two installation directories (rule records:
 * argv[1]; compiled pattern database: argv[2]) and checks the verdicts of a
 * few calls. Exits 0 when every verdict is as expected. */
#include <qorv/qorv.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void expect(const char *what, const qorv_check_result *res, int recognizer, int chain_id,
                   int result)
{
    if (res->recognizer != recognizer || res->chain_id != chain_id || res->result != result) {
        fprintf(stderr, "%s: got recognizer %d, chain %d, result %d; want %d, %d, %d\n", what,
                (int)res->recognizer, (int)res->chain_id, (int)res->result, recognizer, chain_id,
                result);
        ++failures;
    }
}

static void check(const char *what, const char *func, const char *flow, int recognizer,
                  int chain_id, int result)
{
    char buf[64];
    qorv_check_result res;
    strcpy(buf, flow); /* a check may write the flow */
    memset(&res, 0, sizeof res);
    qorv_check_chain(NULL, &res, 0, func, buf, strlen(buf), 0, 0);
    expect(what, &res, recognizer, chain_id, result);
}

static const qorv_pd_func *system_entry;

static void find_system(const char *name, const char *func_info, int in_dict, int listed,
                        const qorv_pd_func *entry)
{
    (void)func_info;
    (void)in_dict;
    (void)listed;
    if (name != NULL && strcmp(name, "system") == 0)
        system_entry = entry;
}

static void pd_check(const char *what, const char *param, int recognizer, int chain_id, int result)
{
    char flow[] = "s|u|";
    qorv_check_result res;
    qorv_free_func_params_new();
    if (qorv_add_func_param_new(param, strlen(param)) != 0) {
        fprintf(stderr, "%s: parameter not stored\n", what);
        ++failures;
    }
    memset(&res, 0, sizeof res);
    qorv_pd_database_check(&res, system_entry, flow, strlen(flow), 0, 0, 0);
    expect(what, &res, recognizer, chain_id, result);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: consumer RULES_DIR PD_DIR\n");
        return 2;
    }

    if (qorv_set_install_dir(argv[1]) != 0 || qorv_make_global_copy(NULL) != 0) {
        fprintf(stderr, "rule-record database not loaded from %s\n", argv[1]);
        return 1;
    }
    qorv_set_cur_php_fname("/var/www/app.php", NULL, 0);
    check("eval after base64_decode", "eval", "e|b|", 4, 1001, 1);
    check("upload then system", "system", "s|u|", 5, 120001, 1);
    check("nothing matches", "eval", "b|e|", 0, 0, 0);
    /* The rule-record installation whitelists chain 1001 for this script. */
    qorv_set_cur_php_fname("/var/www/trusted.php", NULL, 0);
    check("whitelisted script", "eval", "e|b|", 0, 0, 0);
    qorv_free_queue();
    qorv_free_global_copy();

    if (qorv_set_install_dir(argv[2]) != 0 || qorv_make_global_copy(NULL) != 0) {
        fprintf(stderr, "compiled pattern database not loaded from %s\n", argv[2]);
        return 1;
    }
    qorv_set_cur_php_fname("/var/www/app.php", NULL, 0);
    if (qorv_pd_database_func_foreach(find_system) != 1 || system_entry == NULL) {
        fprintf(stderr, "no entry for system in the compiled pattern database\n");
        return 1;
    }
    pd_check("system with a dangerous parameter", "rm -rf /", 4, 3001, 1);
    pd_check("system with a harmless parameter", "ls", 0, 0, 0);
    qorv_free_func_params_new();
    qorv_free_queue();
    qorv_free_global_copy();

    return failures ? 1 : 0;
}
