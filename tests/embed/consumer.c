/* A C99 program that protects calls through qorv/embed.h alone, the way an
 * embedding module does: load, begin a request, prepare and check calls,
 * read the verdict, ask what the core keeps, unload; then the same through
 * the engine handle: open, what it has in use, requests with their start
 * verdict, calls with their request-input mark, close.
 *
 *   embed_consumer INSTALL_DIR
 *
 * INSTALL_DIR holds tests/embed/consumer.rules.yaml built in either form. */
#include <qorv/embed.h>

#include <stdio.h>
#include <string.h>

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* What the enumeration saw, through its payload pointer. */
struct seen {
    int functions;
    int eval_code;
};

static void count_function(const char *name, const qorv_embed_function *fn, void *payload)
{
    struct seen *s = (struct seen *)payload;
    s->functions++;
    if (strcmp(name, "eval") == 0)
        s->eval_code = fn->code;
}

/* Fills `c` for a call of `name` with the one parameter `*param` in
 * /var/www/site/index.php, and `fn` with what the database says of `name`. */
static void make_call(const char *name, const char **param, qorv_embed_function *fn,
                      qorv_embed_call *c)
{
    CHECK(qorv_embed_find_function(name, fn) == 0);
    qorv_embed_call_init(c);
    c->script = "/var/www/site/index.php";
    c->params = param;
    c->param_count = 1;
    c->code = (unsigned char)fn->code;
    c->param_flags = fn->param_flags;
}

/* Prepares a call of `name` in the running request and checks it. */
static void call(const char *name, const char *param, qorv_embed_verdict *v)
{
    qorv_embed_function fn;
    qorv_embed_call c;
    qorv_check_result res;
    make_call(name, &param, &fn, &c);
    CHECK(qorv_embed_prepare(&c) == QORV_EMBED_OK);
    qorv_embed_check(&res, name, &fn, 0, 0, 0);
    CHECK(qorv_embed_verdict_of(&res, v) == QORV_EMBED_OK);
}

/* Checks a call of `name` through the engine; `from_request` marks it. */
static int engine_call(qorv_engine *e, const char *name, const char *param, int from_request,
                       qorv_embed_verdict *v)
{
    qorv_embed_function fn;
    qorv_embed_call c;
    make_call(name, &param, &fn, &c);
    c.request_input = from_request;
    return qorv_engine_check_call(e, name, &fn, &c, v);
}

/* What the open engine has in use, as a status page shows it: the set of
 * either form from the installation, the exclude list and the malware
 * directory off as opened. */
static void status_part(qorv_engine *e, const char *dir)
{
    qorv_embed_engine_status st;
    size_t n;
    qorv_embed_engine_status_init(&st);
    CHECK(qorv_engine_status(e, &st) == QORV_EMBED_OK);
    CHECK(strncmp(st.install_dir, dir, strlen(dir)) == 0);
    CHECK(st.database_file != NULL && strncmp(st.database_file, dir, strlen(dir)) == 0);
    n = strlen(st.database_file);
    if (st.form == QORV_EMBED_FORM_COMPILED)
        CHECK(n > 9 && strcmp(st.database_file + n - 9, ".rules.v2") == 0);
    else
        CHECK(st.form == QORV_EMBED_FORM_RECORDS_MAPPED || st.form == QORV_EMBED_FORM_RECORDS_COPY);
    CHECK(st.load_status == 0 && st.load_result == QORV_EMBED_OK && st.load_time > 0);
    CHECK(st.exclude_list == 0 && st.exclude_list_loaded == 0 && st.exclude_list_file[0] == '\0');
    CHECK(st.malware_dir == NULL && st.malware_dir_open == 0);
    /* A structure of another version is refused. */
    st.version = QORV_EMBED_VERSION + 1;
    CHECK(qorv_engine_status(e, &st) == QORV_EMBED_BAD_ARGUMENT);
}

/* The engine handle over the same installation. */
static void engine_part(const char *dir)
{
    qorv_embed_options o;
    qorv_embed_request r;
    qorv_embed_verdict v, start;
    qorv_engine *e = NULL, *second = (qorv_engine *)&o;
    const char *names[2];
    const char *values[2];
    char flow[8];
    char tool_flow[] = "s|e|";
    int load_status = -1;
    struct seen seen = {0, 0};

    qorv_embed_options_init(&o);
    o.install_dir = dir;
    o.exclude_list = 0;
    o.malware_dir = "";
    CHECK(qorv_engine_open(NULL, &e, NULL) == QORV_EMBED_BAD_ARGUMENT && e == NULL);
    CHECK(qorv_engine_open(&o, &e, &load_status) == QORV_EMBED_OK && e != NULL);
    CHECK(load_status == 0);
    /* One engine a process: a second open is refused and changes nothing. */
    CHECK(qorv_engine_open(&o, &second, NULL) == QORV_EMBED_BUSY && second == NULL);
    CHECK(strcmp(qorv_embed_status_text(QORV_EMBED_BUSY), "busy") == 0);
    CHECK(qorv_engine_reload(e, &load_status) == QORV_EMBED_UNCHANGED);
    CHECK(qorv_engine_rule_count(e) == 4);
    status_part(e, dir);
    CHECK(qorv_engine_foreach_function(e, count_function, &seen) == 3 && seen.eval_code == 'e');

    /* A request for an uploaded script: the request-start rule answers. */
    names[0] = "REQUEST_URI";
    values[0] = "/uploads/x.php";
    names[1] = "HTTP_COOKIE";
    values[1] = "a=b";
    qorv_embed_request_init(&r);
    r.script = "/var/www/site/uploads/x.php";
    r.server_names = names;
    r.server_values = values;
    r.server_count = 2;
    qorv_embed_verdict_init(&start);
    CHECK(qorv_engine_begin_request(e, &r, &start) == QORV_EMBED_OK);
    CHECK(start.detected == 1 && start.rule_id == 1004 && start.actionable == 1);
    qorv_engine_end_request(e);

    /* An ordinary request: a clean start, then a chain across two calls. */
    r.script = "/var/www/site/index.php";
    CHECK(qorv_engine_begin_request(e, &r, &start) == QORV_EMBED_OK && start.detected == 0);
    qorv_embed_verdict_init(&v);
    CHECK(engine_call(e, "base64_decode", "ZWNobyAx", 0, &v) == QORV_EMBED_OK);
    CHECK(v.detected == 0);
    CHECK(engine_call(e, "eval", "echo 1;", 0, &v) == QORV_EMBED_OK);
    CHECK(v.detected == 1 && v.rule_id == 1001 && v.level == 3 && v.action == 1);
    CHECK(qorv_embed_flow(flow, sizeof flow) == 4 && strcmp(flow, "e|b|") == 0);
    qorv_engine_end_request(e);

    /* A command that holds request input is marked in the flow; unmarked, it passes. */
    CHECK(qorv_engine_begin_request(e, &r, NULL) == QORV_EMBED_OK);
    CHECK(engine_call(e, "system", "ls", 0, &v) == QORV_EMBED_OK && v.detected == 0);
    qorv_engine_end_request(e);
    CHECK(qorv_engine_begin_request(e, &r, NULL) == QORV_EMBED_OK);
    CHECK(engine_call(e, "system", "ls", 1, &v) == QORV_EMBED_OK);
    CHECK(v.detected == 1 && v.rule_id == 1003);
    CHECK(qorv_embed_flow(flow, sizeof flow) == 2 && strcmp(flow, "S|") == 0);

    /* A caller built before the mark existed hands a smaller call structure. */
    {
        qorv_embed_function fn;
        qorv_embed_call c;
        CHECK(qorv_embed_find_function("eval", &fn) == 0);
        qorv_embed_call_init(&c);
        c.size = (uint32_t)offsetof(qorv_embed_call, request_input);
        c.code = 'e';
        c.request_input = 1; /* beyond its size: not read */
        CHECK(qorv_engine_check_call(e, "eval", &fn, &c, &v) == QORV_EMBED_OK);
        CHECK(qorv_embed_flow(flow, sizeof flow) == 4 && strcmp(flow, "e|S|") == 0);
        c.size = (uint32_t)offsetof(qorv_embed_call, param_flags);
        CHECK(qorv_engine_check_call(e, "eval", &fn, &c, &v) == QORV_EMBED_BAD_ARGUMENT);
    }

    /* The tool's check through the engine. */
    CHECK(qorv_engine_check_flow(e, &v, "system", tool_flow, 4, NULL) == QORV_EMBED_OK);
    CHECK(v.detected == 1 && v.rule_id == 1002);
    qorv_engine_end_request(e);

    qorv_engine_close(e);
    CHECK(qorv_engine_rule_count(NULL) == -1);
    {
        qorv_embed_engine_status st;
        qorv_embed_engine_status_init(&st);
        CHECK(qorv_engine_status(NULL, &st) == QORV_EMBED_NOT_LOADED);
        CHECK(st.form == QORV_EMBED_FORM_NONE && st.load_status == -1 && st.load_time == 0);
    }
    /* Closed, an engine may be opened again. */
    CHECK(qorv_engine_open(&o, &e, NULL) == QORV_EMBED_OK);
    qorv_engine_close(e);
}

int main(int argc, char **argv)
{
    qorv_embed_options o;
    qorv_embed_verdict v;
    struct seen seen = {0, 0};
    char flow[8];
    char tool_flow[] = "e|b|";
    int load_status = -1;
    size_t i;

    if (argc != 2) {
        fputs("usage: embed_consumer INSTALL_DIR\n", stderr);
        return 2;
    }
    CHECK(qorv_embed_version() == QORV_EMBED_VERSION);
    CHECK(strcmp(qorv_embed_status_text(QORV_EMBED_LOAD_FAILED), "load failed") == 0);
    CHECK(strcmp(qorv_embed_status_text(-1), "unknown status") == 0);
    CHECK(strcmp(qorv_embed_load_status_text(0), "loaded") == 0);

    /* Before a load: nothing to enumerate, count or check. */
    qorv_embed_verdict_init(&v);
    CHECK(qorv_embed_foreach_function(count_function, &seen) == -1);
    CHECK(qorv_embed_rule_count() == -1);
    CHECK(qorv_embed_check_flow(&v, "eval", tool_flow, 4, NULL, 0, 0) == QORV_EMBED_NOT_LOADED);

    qorv_embed_options_init(&o);
    o.install_dir = argv[1];
    o.exclude_list = 0;
    o.malware_dir = "";
    CHECK(qorv_embed_load(&o, &load_status) == QORV_EMBED_OK);
    CHECK(load_status == 0);
    CHECK(qorv_embed_reload(&o, &load_status) == QORV_EMBED_UNCHANGED);

    CHECK(qorv_embed_foreach_function(count_function, &seen) == 3);
    CHECK(seen.functions == 3 && seen.eval_code == 'e');
    CHECK(qorv_embed_rule_count() == 4);

    /* A request: base64_decode then eval matches rule 1001 (level 3, action 1). */
    qorv_embed_begin_request(0);
    call("base64_decode", "ZWNobyAx", &v);
    CHECK(v.detected == 0 && v.rule_id == 0);
    call("eval", "echo 1;", &v);
    CHECK(v.detected == 1 && v.recognizer == QORV_RECOGNIZER_COMMON);
    CHECK(v.rule_id == 1001 && v.level == 3 && v.action == 1 && v.actionable == 1);
    CHECK(v.message != NULL);

    /* The flow into buffers of a given size: whole, then cut. */
    CHECK(qorv_embed_flow(flow, sizeof flow) == 4 && strcmp(flow, "e|b|") == 0);
    CHECK(qorv_embed_flow(flow, 3) == 4 && strcmp(flow, "e|") == 0);
    CHECK(qorv_embed_flow(NULL, 0) == 4);

    /* The tool's check of a flow of its own leaves the request's flow alone. */
    qorv_embed_verdict_init(&v);
    memcpy(tool_flow, "b|s|", 4);
    CHECK(qorv_embed_check_flow(&v, "system", tool_flow, 4, "/x.php", 0, 0) == QORV_EMBED_OK);
    CHECK(v.detected == 0);
    memcpy(tool_flow, "s|e|", 4);
    CHECK(qorv_embed_check_flow(&v, "system", tool_flow, 4, NULL, 0, 0) == QORV_EMBED_OK);
    CHECK(v.detected == 1 && v.rule_id == 1002 && v.level == 0 && v.action == 0);
    CHECK(qorv_embed_flow(flow, sizeof flow) == 4 && strcmp(flow, "e|b|") == 0);

    /* Log-all mode: a log entry, no rule. */
    memcpy(tool_flow, "b|b|", 4);
    CHECK(qorv_embed_check_flow(&v, "eval", tool_flow, 4, NULL, 1, 0) == QORV_EMBED_OK);
    CHECK(v.detected == 1 && v.recognizer == QORV_RECOGNIZER_LOG && v.rule_id == 0);
    CHECK(v.actionable == 0);

    /* A verdict structure of an unknown version is refused. */
    v.version = QORV_EMBED_VERSION + 1;
    CHECK(qorv_embed_check_flow(&v, "eval", tool_flow, 4, NULL, 0, 0) == QORV_EMBED_BAD_ARGUMENT);

    /* The server variables the core keeps, and one that it does not. */
    for (i = 0; qorv_embed_server_name(i) != NULL; i++)
        ;
    CHECK(i == 21);
    CHECK(strcmp(qorv_embed_server_name(0), "HTTP_HOST") == 0);
    CHECK(qorv_embed_add_server_var("REQUEST_URI", 11, "/index.php") == 1);
    CHECK(qorv_embed_add_server_var("HTTP_COOKIE", 11, "a=b") == 0);

    qorv_embed_unload();
    CHECK(qorv_embed_rule_count() == -1);

    engine_part(argv[1]);
    return failures ? 1 : 0;
}
