// Expressions of the exclude-list target: the target runs a loaded file only
// when its code is the code of one of these, and the seeds are these
// compiled by the project's writer.
#pragma once

#include <pcre.h>

namespace qorv_fuzz {

struct exclude_source {
    const char *name;
    const char *pattern;
    int options;
};

// Alternatives, an anchored prefix, a one-character literal, named groups
// (a name table between header and code), a back reference and a caseless
// class with a repeat.
constexpr exclude_source exclude_sources[] = {
    {"alternatives", "(?:/wp-admin/|/vendor/)[a-z]+\\.php", 0},
    {"anchored", "^/srv/", 0},
    {"literal", "x", 0},
    {"named", "^(?<base>/var/www)/(?<dir>cache|tmp)/(?:[^/]+/)*\\w+\\.(?:php|inc)$", 0},
    {"back_reference", "/(\\w+)/\\1\\.php$", 0},
    {"caseless", "/upload[s]?/[a-z0-9_-]{1,32}\\.(?:jpe?g|png)$", PCRE_CASELESS},
};

} // namespace qorv_fuzz
