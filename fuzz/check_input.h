// Helpers of the targets that run checks on what a reader accepted: the
// parameters and running script of each call, and the compiled pattern
// database file. Header-only, so that a target links only the modules it
// already uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/pd_database.h"

namespace qorv_fuzz {

// Sets the parameters and the running script of the next checked call.
inline void begin_call(const std::vector<std::string> &params, const char *script)
{
    qorv_free_func_params_new();
    for (const std::string &p : params)
        qorv_add_func_param_new(p.c_str(), p.size());
    qorv_set_cur_php_fname(script, nullptr, 1);
}

// Clears what begin_call() set, so that no input's call outlives it.
inline void end_calls()
{
    qorv_free_func_params_new();
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
}

// Writes the input as the compiled pattern database file and points the
// open at it (the second database path names no file). The paths stay
// valid for the process, as the library keeps them.
inline void use_pd_database_input(const uint8_t *data, size_t size)
{
    static const std::string missing = missing_path();
    static std::string path;
    path = write_temp_file(".rules.v2", data, size);
    qorv_pd_set_v2_database_paths(path.c_str(), missing.c_str());
}

} // namespace qorv_fuzz
