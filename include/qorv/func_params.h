/*
 * Call parameters: the fixed table of parameter slots that the checks read,
 * growable parameter lists, function dictionary lookups and the parameter
 * check.
 *
 * Caveats:
 * - The slot table is process-wide static storage, not guarded. One request is
 *   served at a time per process: its thread empties the slots, adds the
 *   call's parameters in argument order and then runs the checks, which read
 *   the slots until the next emptying.
 * - The function dictionary lookups and the parameter check read the loaded
 *   rules database; what they return points into it and is valid only until
 *   the database is released.
 * - A parameter list is owned by its caller; only qorv_free_func_params
 *   releases it. Its operations allocate; the slot operations never do.
 */
#ifndef QORV_FUNC_PARAMS_H
#define QORV_FUNC_PARAMS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of parameter slots. */
#define QORV_FUNC_PARAM_SLOTS 10
/* Size of one slot text: an 8-byte "PHPFP_X=" prefix and a 1027-byte value area. */
#define QORV_FUNC_PARAM_SLOT_SIZE 1035
/* Offset of the value inside a slot text. */
#define QORV_FUNC_PARAM_VALUE_OFFSET 8
/* Values longer than this are cut to it in the slots and in parameter lists. */
#define QORV_FUNC_PARAM_MAX_LEN 1024

/*
 * The call-parameter slots. Slot i holds "PHPFP_A=" ... "PHPFP_J=" (letter A
 * for slot 0) followed by the value; the slots lie back to back. The value of
 * slot i is at slots[i] + QORV_FUNC_PARAM_VALUE_OFFSET with length lens[i];
 * slots 0 to count - 1 are in use, later slots hold dead values.
 * `name_text` holds "PHPFP_NAM=" and zeros and is never written.
 */
typedef struct qorv_func_param_slots_s {
    char slots[QORV_FUNC_PARAM_SLOTS][QORV_FUNC_PARAM_SLOT_SIZE];
    char name_text[QORV_FUNC_PARAM_SLOT_SIZE];
    int32_t lens[QORV_FUNC_PARAM_SLOTS];
    int32_t count;
} qorv_func_param_slots_t;

/* The one process-wide instance; readers index it directly. */
extern qorv_func_param_slots_t qorv_func_param_slots;

/* Address of the value of slot i (0 to 9); no check against `count`. */
#define QORV_FUNC_PARAM_VALUE(i) (qorv_func_param_slots.slots[(i)] + QORV_FUNC_PARAM_VALUE_OFFSET)

/*
 * Stores a parameter in the next free slot. Values of at most 1024 bytes are
 * copied as strncpy does with len + 1 bytes and recorded with length `len`;
 * longer values keep their first 1024 bytes and are recorded with length
 * 1023. Returns 0, or -1 (nothing changed) when all ten slots are in use.
 * Costs one bounded copy; never allocates.
 */
int qorv_add_func_param_new(const char *value, uint64_t len);
/* Same as qorv_add_func_param_new. */
int qorv_add_func_param_value_new(const char *value, uint64_t len);
/* Same as qorv_add_func_param_new. */
int qorv_add_func_param_value_add_new(const char *value, uint64_t len);

/* Empties the slots (count 0); texts and lengths stay as they are. Constant time. */
void qorv_free_func_params_new(void);

/*
 * Iterates the slots in use. With *iter a slot in use, returns its value,
 * stores its length in *len_out and advances *iter by one; otherwise returns
 * null, stores 0 in *len_out and sets *iter to -1. Constant time; never
 * allocates.
 */
const char *qorv_get_params_new(int *iter, int *len_out);

/*
 * Returns the value of slot *index with its length in *len_out, leaving
 * *index unchanged; or null, with 0 in *len_out and *index set to -1, when
 * *index is not a slot in use. Constant time; never allocates.
 */
const char *qorv_get_params_index_new(int *index, int *len_out);

/* Number of slots in use, 0 to 10. Constant time. */
int qorv_get_params_new_numb(void);

/* Whole text ("PHPFP_A=value") of slot i when i is a slot in use, else null. Constant time. */
const char *qorv_get_params_new_raw(int i);

/* One element of a parameter list; every pointer is owned by the list. */
typedef struct qorv_func_param {
    char *value;   /* heap copy, NUL-terminated */
    char *name;    /* heap copy of the name, or null */
    int32_t index; /* 1-based position in the list */
    struct qorv_func_param *next;
    int32_t max; /* length cap that was applied */
} qorv_func_param;

/* A growable parameter list; zero-filled it is empty. */
typedef struct qorv_func_params {
    qorv_func_param *head; /* null when empty */
    qorv_func_param *tail;
    int32_t count;
    int32_t error; /* set to 1 by an add that ran out of memory; never cleared */
} qorv_func_params;

/*
 * Appends a copy of `value` (null counts as "") cut to `max` bytes, `max`
 * itself capped at 1024, with a copy of `name` when it is not null. Returns
 * 0, or -1 with `error` set to 1 when memory ran out; the list then keeps its
 * earlier elements. A negative `max` stores the whole value.
 */
int qorv_add_func_param_value_add(qorv_func_params *list, const char *value, const char *name,
                                  int max);
/* Appends `value` as qorv_add_func_param_value_add does, without a name. */
int qorv_add_func_param_value(qorv_func_params *list, const char *value, const char *unused,
                              int max);
/* Appends `value` as qorv_add_func_param_value_add does, without a name. */
int qorv_add_func_param(qorv_func_params *list, const char *value, int max);

/*
 * Releases every element with its copies and leaves the list empty; an empty
 * list is left untouched. `error` is kept.
 */
void qorv_free_func_params(qorv_func_params *list);

/*
 * Looks `func_name` up in the loaded function dictionary. When found, copies
 * its three characters of function information into `out` (no NUL) and
 * returns `out`; otherwise, or when no rule-record database is loaded,
 * returns null. Costs one map lookup; never allocates.
 */
char *qorv_is_function_hooked(const char *func_name, char *out);

/* Parameter-check flags of a function information: its third character minus '0'. Constant time. */
int qorv_get_params_flags(const char *info);

/*
 * 1 when "eval" is in the loaded function dictionary, 0 when it is not, and 1
 * when no function dictionary is available. Costs one map lookup; never
 * allocates.
 */
int qorv_is_eval_in_func_list(void);

/*
 * Parameter check of the current call. With flag 4, tries each slot in use
 * of at least 2 bytes against the database's parameter patterns (anchored);
 * without a hit there and with flag 2, looks the domain name of each slot of
 * at least 5 bytes up in the domain black list. On a hit upper-cases *code;
 * a pattern marked for it also turns the thread's RCE logger mode on.
 * Costs at most ten slots times the patterns, or ten map lookups; never
 * allocates, locks or touches the disk.
 */
void qorv_param_check(char *code, const void *unused, int flags);

/*
 * 1 when `mode` is 4, `chain_id` lies in 80000..119999 and the call only reads
 * a file: "file_get_contents", or "fopen" whose second parameter is a
 * read-only mode ("r", "rb", "rt", "R", ... but not "r+"). Else 0. Constant
 * time; never allocates.
 */
int qorv_check_open_read(const char *func_name, uint64_t unused, int mode, int chain_id);

/* (op << 24) | ((type & 0xFF) << 16) | 1. */
uint32_t qorv_make_anyop_old(uint32_t type, uint32_t op);

#ifdef __cplusplus
}
#endif

#endif
