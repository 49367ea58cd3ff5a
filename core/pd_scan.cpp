// Checks of a call against the compiled pattern database.
#include "qorv/pd_scan.h"

#include "rules/pd_reader.h"

extern "C" int qorv_pd_database_check_rinit(qorv_check_result *res, int32_t level, int32_t func_id,
                                            const char *text, uint64_t text_len)
{
    (void)res;
    (void)level;
    (void)func_id;
    (void)text;
    (void)text_len;
    if (!qorv_pd_database_is_mapped())
        return 0;
    // The request-start match over a mapped file is not built yet.
    return 1;
}
