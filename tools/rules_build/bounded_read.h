// Reading a rules source without trusting it: only a regular file under a
// size bound is read (opened without blocking, so a FIFO or a device never
// stalls the tool), and the YAML document is walked once as a stream of
// events before any tree is built, with its nesting depth and its node count
// (every alias counted as the nodes it stands for) bounded, so that a small
// file of aliases cannot expand into gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::rules_build {

inline constexpr uint64_t default_max_source_size = uint64_t(64) << 20;
inline constexpr uint64_t max_source_nodes = 1'000'000;
inline constexpr int max_source_depth = 64;

struct source_text {
    std::string bytes;
    std::string error; // "FILE: why" or "FILE:LINE:COLUMN: why" when not read
    bool io = false;   // the error is an input failure rather than a bad source
};

// Reads `path` when it is a regular file of at most `max_size` bytes.
source_text read_source_file(const std::string &path, uint64_t max_size);

// Walks the YAML text `bytes` of `path`: an error "FILE:LINE:COLUMN: why"
// when it nests deeper than max_source_depth or would hold more than
// max_source_nodes nodes or `max_text_bytes` bytes of text once its aliases
// are expanded; nothing otherwise (syntax errors are left to the full read,
// which reports them).
std::optional<std::string> check_source_shape(const std::string &path, const std::string &bytes,
                                              uint64_t max_text_bytes);

// `text` cut to `max` bytes, with a note of how much was cut.
std::string cut_message(const std::string &text, size_t max = 400);

} // namespace qorv::rules_build
