// Embedding interface, what an engine has in use: the installation
// directory, the rules database's form, file and signature, the last load,
// the exclude list and the malware directory, read from the modules that
// hold them, so that a status page (phpinfo) needs no other header.
#include "qorv/embed.h"

#include "qorv/danger_marks.h"
#include "qorv/exclude_list.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"

#include "core/embed_engine.h"
#include "util/data_dir.h"
#include "util/install_layout.h"

#include <cstring>

static_assert(QORV_EMBED_FORM_NONE == QORV_FORM_NONE);
static_assert(QORV_EMBED_FORM_RECORDS_MAPPED == QORV_FORM_MAPPED);
static_assert(QORV_EMBED_FORM_RECORDS_COPY == QORV_FORM_COPY);
static_assert(QORV_EMBED_FORM_COMPILED == QORV_FORM_COMPILED);

namespace {

bool status_ok(const qorv_embed_engine_status *st)
{
    return st != nullptr && st->size >= sizeof(qorv_embed_engine_status) &&
           st->version == QORV_EMBED_VERSION;
}

// The exclude list's path as the last status query made it.
char exclude_path[QORV_INSTALL_DIR_MAX + qorv::generation_max +
                  sizeof qorv::layout::exclude_list_file + 2];

// Where the exclude list is read from: the generation in use of the
// installation directory, as the list's own load makes the path; "" when
// the exclusion test is off.
const char *exclude_list_file()
{
    if (qorv_exclude_list.enabled == 0 ||
        qorv::data_path(exclude_path, sizeof exclude_path, qorv::layout::exclude_list_file) < 0)
        exclude_path[0] = '\0';
    return exclude_path;
}

} // namespace

extern "C" {

void qorv_embed_engine_status_init(qorv_embed_engine_status *st)
{
    if (st == nullptr)
        return;
    std::memset(st, 0, sizeof *st);
    st->size = sizeof *st;
    st->version = QORV_EMBED_VERSION;
}

int qorv_engine_status(qorv_engine *e, qorv_embed_engine_status *st)
{
    if (!status_ok(st))
        return QORV_EMBED_BAD_ARGUMENT;
    const uint32_t size = st->size;
    std::memset(st, 0, sizeof *st);
    st->size = size;
    st->version = QORV_EMBED_VERSION;

    st->install_dir = qorv_get_install_dir();
    const char *path = "";
    st->form = qorv_loaded_form(QORV_PART_RULES, &path);
    st->database_file = path != nullptr ? path : "";
    st->signature = st->form != QORV_EMBED_FORM_NONE ? qorv_get_current_db_sig() : 0;
    st->load_status = e != nullptr ? e->load_status : -1;
    st->load_result = e != nullptr ? e->load_result : QORV_EMBED_NOT_LOADED;
    st->load_time = e != nullptr ? e->load_time : 0;
    st->exclude_list = qorv_exclude_list.enabled != 0;
    st->exclude_list_loaded = st->exclude_list && qorv_exclude_list.pattern != nullptr;
    st->exclude_list_file = exclude_list_file();
    st->malware_dir = qorv_malware_dir_path;
    st->malware_dir_open = qorv_malware_dir_path != nullptr && qorv_malware_dir_fd >= 0;
    return e != nullptr ? QORV_EMBED_OK : QORV_EMBED_NOT_LOADED;
}

} // extern "C"
