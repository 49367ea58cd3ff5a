/* A C99 program on the shared library: the interface links with C linkage and
 * the library carries every module it needs. */
#include <qorv/qorv.h>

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

int main(void)
{
    static unsigned char memory[4096];
    brp_region *region = (brp_region *)memory;
    qorv_check_result res;
    char *copy;

    CHECK(qorv_set_install_dir("/nonexistent/qorv") == 0);
    CHECK(strcmp(qorv_get_install_dir(), "/nonexistent/qorv/") == 0);

    CHECK(brp_malloc_init2(region, sizeof memory) == 0);
    copy = brp_strdup(region, "abc");
    CHECK(copy != NULL && strcmp(copy, "abc") == 0);
    CHECK(map_hash_("abc") == 193409669u);

    /* Nothing is installed there: the load fails and nothing stays loaded. */
    CHECK(qorv_make_global_copy(NULL) == 2);
    memset(&res, 0, sizeof res);
    CHECK(qorv_result_action(&res, 7) == 7);
    qorv_free_queue();
    qorv_free_global_copy();

    return failures ? 1 : 0;
}
