// Writer of rules whitelist files.
//
// Both versions start with a little-endian 32-bit API version.
//
// API 3 (version word 3): one fixed record of 4228 bytes per entry, back to
// back from offset 4: 4 bytes written as zero, the script name NUL-padded to
// 4096 bytes (a name of exactly 4096 bytes has no NUL), then 32 little-endian
// 32-bit rule ids, unused slots 0. An empty name makes the global entry.
//
// API 4 (version word 4): variable records back to back from offset 4: a
// little-endian 16-bit name size (the name's bytes plus its NUL, unless the
// record asks for no NUL), the name, an 8-bit id count, then that many
// little-endian 32-bit ids with no alignment.
//
// Errors (a name or id list that does not fit its field, a failing write)
// throw qorv::builder::build_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/rules_writer.h"

namespace qorv::builder {

struct wl_record {
    std::string name;          // script path; empty for the global entry
    std::vector<uint32_t> ids; // in file order
    bool terminate = true;     // API 4: end the name field with its NUL
};

// The bytes of a whole file, for tests that want to cut or alter them.
std::string whitelist_v3_bytes(const std::vector<wl_record> &records, uint32_t version = 3);
std::string whitelist_v4_bytes(const std::vector<wl_record> &records, uint32_t version = 4);

void write_whitelist_v3(const std::string &path, const std::vector<wl_record> &records);
void write_whitelist_v4(const std::string &path, const std::vector<wl_record> &records);

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string &path, const std::string &bytes);

} // namespace qorv::builder
