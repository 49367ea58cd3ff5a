/*
 * Watched methods. The rules name a method as "class::method" (lower case,
 * as PHP compares names); the method of an internal class is wrapped as a
 * watched function is, by replacing the handler in its entry, so that every
 * way of calling it (on an object, statically, through call_user_func, a
 * closure or reflection) passes the check first.
 *
 * An internal subclass holds a copy of each method it inherits, made when
 * the classes were registered: the copies are wrapped too. A user class
 * that inherits the method copies the wrapped entry when it is declared, so
 * its calls arrive here with an entry of their own, which is traced back to
 * the wrapped one through the classes of the call. A method that a class
 * overrides is another method: it is watched only when it is named itself.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php.h"
#include "ext/standard/info.h"
#include "zend_exceptions.h"
#include "zend_smart_str.h"

#include "qorv_methods.h"

/* One method entry whose handler was replaced. */
typedef struct wrapped_method {
    zend_function *fn;     /* the entry a class's method table holds */
    zif_handler orig;      /* its original handler */
    zend_class_entry *ce;  /* that class */
    zend_string *class_key, *method_key; /* where the entry is registered */
    struct watched *w;     /* the watched name that applies, null for none */
    zend_class_entry *named; /* the class that this name names */
    struct wrapped_method *same_name; /* the next entry with the same name text */
} wrapped_method;

static HashTable by_entry; /* entry address -> wrapped_method */
/* Address of the method's name text -> its wrapped entries: a copy of an
 * entry shares the name text of the entry it was made of. */
static HashTable by_name;
static bool wrapped_new; /* this enumeration wrapped an entry for the first time */
static bool ready;

/* The methods of the last enumeration that could not be watched. */
#define NOTES_MAX 2048
static smart_str notes;
static zend_long notes_left_out;

static ZEND_NAMED_FUNCTION(qorv_method_handler);

static zend_ulong entry_key(const zend_function *fn)
{
    return (zend_ulong)(uintptr_t)fn;
}

static zend_ulong entry_key_of_name(const zend_function *fn)
{
    return (zend_ulong)(uintptr_t)fn->common.function_name;
}

bool qorv_is_method_name(const char *lc_name)
{
    return strstr(lc_name, "::") != NULL;
}

static void note(const char *lc_name, size_t len, const char *why)
{
    if (notes.s != NULL && ZSTR_LEN(notes.s) > NOTES_MAX) {
        notes_left_out++;
        return;
    }
    if (notes.s != NULL && ZSTR_LEN(notes.s) > 0)
        smart_str_appends_ex(&notes, ", ", 1);
    smart_str_appendl_ex(&notes, lc_name, len, 1);
    smart_str_appends_ex(&notes, " (", 1);
    smart_str_appends_ex(&notes, why, 1);
    smart_str_appendc_ex(&notes, ')', 1);
}

void qorv_methods_begin(void)
{
    wrapped_method *m;
    if (!ready) {
        zend_hash_init(&by_entry, 16, NULL, NULL, 1);
        zend_hash_init(&by_name, 16, NULL, NULL, 1);
        ready = true;
    }
    smart_str_free_ex(&notes, 1);
    notes_left_out = 0;
    /* The names of the new set are given again, each to its entries. */
    ZEND_HASH_FOREACH_PTR(&by_entry, m)
    {
        m->w = NULL;
        m->named = NULL;
    }
    ZEND_HASH_FOREACH_END();
}

/*
 * A user class inherits a method by copying its entry when the class is
 * declared, and opcache keeps the declared classes of cached scripts, with
 * those copies, across requests: an entry wrapped after requests have run
 * leaves the cached copies with the original handler. A reset makes opcache
 * compile and declare them again, from the wrapped entry, once no request
 * of any process uses the cache any more. Errors of the call (an API that
 * opcache.restrict_api keeps from this script) are kept from the output.
 */
static void reset_opcache(void)
{
    zval fname, result;
    int reporting = EG(error_reporting);
    if (!zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_reset")))
        return;
    ZVAL_STRINGL(&fname, "opcache_reset", sizeof "opcache_reset" - 1);
    ZVAL_UNDEF(&result);
    EG(error_reporting) = 0;
    call_user_function(CG(function_table), NULL, &fname, &result, 0, NULL);
    EG(error_reporting) = reporting;
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&fname);
    if (EG(exception))
        zend_clear_exception();
}

void qorv_methods_end(void)
{
    /* After module start, requests may have declared classes already. */
    if (wrapped_new && php_get_module_initialized())
        reset_opcache();
    wrapped_new = false;
}

zend_function *qorv_method_entry(const char *lc_name, size_t len, zend_class_entry **ce_out)
{
    const char *sep = strstr(lc_name, "::");
    const char *method;
    size_t class_len, method_len;
    zend_class_entry *ce;
    zend_function *fn;

    if (sep == NULL)
        return NULL;
    class_len = (size_t)(sep - lc_name);
    method = sep + 2;
    method_len = len - class_len - 2;
    if (class_len == 0 || method_len == 0 || memchr(method, ':', method_len) != NULL) {
        note(lc_name, len, "not a method name");
        return NULL;
    }
    ce = zend_hash_str_find_ptr(CG(class_table), lc_name, class_len);
    if (ce == NULL) {
        note(lc_name, len, "class not loaded");
        return NULL;
    }
    if (ce->type != ZEND_INTERNAL_CLASS) {
        note(lc_name, len, "not an internal class");
        return NULL;
    }
    fn = zend_hash_str_find_ptr(&ce->function_table, method, method_len);
    if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) {
        note(lc_name, len, "no such method");
        return NULL;
    }
    if ((fn->common.fn_flags & ZEND_ACC_ABSTRACT) || fn->internal_function.handler == NULL) {
        note(lc_name, len, "abstract method");
        return NULL;
    }
    *ce_out = ce;
    return fn;
}

/* Gives the entry `fn` of class `ce` to `w`, the name of class `named`,
 * unless a name of a nearer class already has it; wraps it the first time. */
static void wrap_entry(zend_function *fn, zend_class_entry *ce, zend_string *class_key,
                       struct watched *w, zend_class_entry *named)
{
    wrapped_method *m = zend_hash_index_find_ptr(&by_entry, entry_key(fn));
    if (m == NULL) {
        m = pecalloc(1, sizeof *m, 1);
        m->fn = fn;
        m->orig = fn->internal_function.handler;
        m->ce = ce;
        m->class_key = zend_string_copy(class_key);
        m->method_key = zend_string_tolower_ex(fn->common.function_name, 1);
        fn->internal_function.handler = qorv_method_handler;
        zend_hash_index_add_new_ptr(&by_entry, entry_key(fn), m);
        wrapped_new = true;
        m->same_name = zend_hash_index_find_ptr(&by_name, entry_key_of_name(fn));
        zend_hash_index_update_ptr(&by_name, entry_key_of_name(fn), m);
    }
    /* The named classes of one entry are all its class or its ancestors. */
    if (m->named == NULL || instanceof_function(named, m->named)) {
        m->w = w;
        m->named = named;
    }
}

void qorv_method_wrap(zend_function *fn, zend_class_entry *named, struct watched *w)
{
    zend_class_entry *ce;
    zend_string *key;
    zend_string *method_key = zend_string_tolower_ex(fn->common.function_name, 1);
    zend_string *named_key = zend_string_tolower_ex(named->name, 1);
    const zend_class_entry *scope = fn->common.scope;

    /* The named class's entry, then the copies of its internal subclasses. */
    wrap_entry(fn, named, named_key, w, named);
    zend_string_release(named_key);
    ZEND_HASH_FOREACH_STR_KEY_PTR(CG(class_table), key, ce)
    {
        zend_function *copy;
        if (key == NULL || ce == named || ce->type != ZEND_INTERNAL_CLASS ||
            !instanceof_function(ce, named))
            continue;
        copy = zend_hash_find_ptr(&ce->function_table, method_key);
        /* Inherited, not overridden: the copy keeps the declaring class. */
        if (copy != NULL && copy->type == ZEND_INTERNAL_FUNCTION && copy->common.scope == scope)
            wrap_entry(copy, ce, key, w, named);
    }
    ZEND_HASH_FOREACH_END();
    zend_string_release(method_key);
}

/* The wrapped entry that a copy `fn` was made of: the entry of the same name
 * in the nearest of the call's class and its ancestors that is wrapped. */
static wrapped_method *origin_of(const zend_function *fn, const zend_class_entry *called)
{
    zend_string *name = fn->common.function_name;
    wrapped_method *first;
    if (name == NULL)
        return NULL;
    if (called == NULL)
        called = fn->common.scope;
    /* Most copies share the name text of their entry: a few comparisons. */
    first = zend_hash_index_find_ptr(&by_name, entry_key_of_name(fn));
    for (const zend_class_entry *ce = first != NULL ? called : NULL; ce != NULL; ce = ce->parent)
        for (wrapped_method *m = first; m != NULL; m = m->same_name)
            if (m->ce == ce && m->fn->common.scope == fn->common.scope)
                return m;
    for (const zend_class_entry *ce = called; ce != NULL; ce = ce->parent) {
        zend_function *e = zend_hash_find_ptr_lc(&ce->function_table, name);
        wrapped_method *m = e != NULL ? zend_hash_index_find_ptr(&by_entry, entry_key(e)) : NULL;
        if (m != NULL)
            return m;
    }
    if (fn->common.scope != NULL) {
        zend_function *e = zend_hash_find_ptr_lc(&fn->common.scope->function_table, name);
        if (e != NULL)
            return zend_hash_index_find_ptr(&by_entry, entry_key(e));
    }
    return NULL;
}

static ZEND_NAMED_FUNCTION(qorv_method_handler)
{
    zend_function *fn = execute_data->func;
    /* The object's class, or the class a static method was called on. */
    const zend_class_entry *called =
        Z_TYPE(EX(This)) == IS_OBJECT ? Z_OBJCE(EX(This)) : Z_CE(EX(This));
    wrapped_method *m = zend_hash_index_find_ptr(&by_entry, entry_key(fn));
    if (m == NULL)
        m = origin_of(fn, called);
    if (m == NULL) {
        zend_throw_error(NULL, "qorv: no original handler for a wrapped method");
        return;
    }
    if (m->w == NULL) {
        m->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
        return;
    }
    qorv_run_watched(m->w, m->orig, called != NULL ? called : fn->common.scope,
                     INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void qorv_methods_shutdown(void)
{
    wrapped_method *m;
    if (!ready)
        return;
    ZEND_HASH_FOREACH_PTR(&by_entry, m)
    {
        /* Only an entry still registered where it was is restored. */
        zend_class_entry *ce = zend_hash_find_ptr(CG(class_table), m->class_key);
        if (ce == m->ce && zend_hash_find_ptr(&ce->function_table, m->method_key) == m->fn)
            m->fn->internal_function.handler = m->orig;
        zend_string_release(m->class_key);
        zend_string_release(m->method_key);
        pefree(m, 1);
    }
    ZEND_HASH_FOREACH_END();
    zend_hash_destroy(&by_entry);
    zend_hash_destroy(&by_name);
    ready = false;
    smart_str_free_ex(&notes, 1);
}

void qorv_methods_info(void)
{
    smart_str row = {0};
    if (notes.s == NULL || ZSTR_LEN(notes.s) == 0)
        return;
    smart_str_append(&row, notes.s);
    if (notes_left_out > 0) {
        smart_str_appends(&row, ", and ");
        smart_str_append_long(&row, notes_left_out);
        smart_str_appends(&row, " more");
    }
    smart_str_0(&row);
    php_info_print_table_row(2, "Methods not watched", ZSTR_VAL(row.s));
    smart_str_free(&row);
}
