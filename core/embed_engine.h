// The engine handle's object, shared by the files of the engine calls
// (embed_engine.cpp opens, reloads and closes it; embed_status.cpp reports
// on it).
#ifndef QORV_CORE_EMBED_ENGINE_H
#define QORV_CORE_EMBED_ENGINE_H

#include "qorv/current_script.h"
#include "qorv/embed.h"
#include "qorv/install_dir.h"

#include <cstdint>

struct qorv_engine {
    // The options, their texts pointing into the copies below.
    qorv_embed_options options;
    char install_dir[QORV_INSTALL_DIR_MAX + 1];
    char app_name[QORV_SCRIPT_NAME_SIZE];
    char malware_dir[QORV_SCRIPT_NAME_SIZE];
    // The check settings of the running (or last) request.
    int log_all;
    int32_t level;
    // The last load attempted and the last open or reload that did something.
    int32_t load_status;
    int32_t load_result;
    int64_t load_time;
};

#endif
