/* Watched methods: the methods of internal classes that the rules database
 * names as "class::method", wrapped as the watched functions are. */
#ifndef QORV_METHODS_H
#define QORV_METHODS_H

#include "php.h"

struct watched;

/* Whether `lc_name` names a method ("class::method") rather than a function. */
bool qorv_is_method_name(const char *lc_name);

/* The entry of the method that `lc_name` ("class::method", lower case)
 * names in the method table of its class, which goes to `ce_out`. Null, with
 * a note for phpinfo, when the class is not loaded (its extension is not
 * installed), is not an internal class, or has no such method. */
zend_function *qorv_method_entry(const char *lc_name, size_t len, zend_class_entry **ce_out);

/* Gives `w` the entry `fn` of class `named` (from qorv_method_entry) and the
 * copies of it that internal subclasses inherited, wrapping each the first
 * time; an entry that the name of a nearer class has keeps that name. The
 * copies that user classes inherit are made of the wrapped entry later.
 * Called again at each enumeration of the database's names. */
void qorv_method_wrap(zend_function *fn, zend_class_entry *named, struct watched *w);

/* Starts a new enumeration of the database's names: forgets the notes. */
void qorv_methods_begin(void);

/* Ends an enumeration. When it wrapped an entry for the first time while
 * requests may already have run, asks opcache (when it is loaded) to start
 * afresh: the user classes it keeps hold copies of the entry made before. */
void qorv_methods_end(void);

/* Puts back every original handler (module end). */
void qorv_methods_shutdown(void);

/* The phpinfo row of the methods that could not be watched, if any. */
void qorv_methods_info(void);

/* Checks a call of the watched function or method `w` and runs `orig`
 * unless the call is blocked. `object_class` is the class of the object
 * (of the call, for a static method); null for a function. In hooks.c. */
void qorv_run_watched(struct watched *w, zif_handler orig, const zend_class_entry *object_class,
                      INTERNAL_FUNCTION_PARAMETERS);

#endif
