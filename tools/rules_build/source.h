// Reading of rules sources (YAML, or JSON, which is YAML) into the writer's
// models, with every check the format asks for.
//
// A source names everything an installation directory holds: the function
// and code dictionaries, the rules and their groups, per-script rules and
// the script map, whitelists, the exclude list, database-wide lists and the
// signature, and test cases with their expected verdicts. Several sources are
// merged in order: lists are appended, and a single value (the signature, the
// whitelist, the exclude list) may be given by one source only.
//
// Every problem found is recorded as one line "FILE:LINE:COLUMN: WHERE: what"
// (WHERE is the rule id or the key path); reading goes on after a bad item so
// that one run reports as many problems as it can.
#pragma once

#include "builder/rules_writer.h"
#include "tools/rules_build/bounded_read.h"
#include "builder/whitelist_writer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::rules_build {

// Status of a run: 0 done, 1 input/output failure, 2 bad source or usage.
enum exit_status { exit_ok = 0, exit_io = 1, exit_bad_source = 2 };

// A position in a source file, 1-based.
struct place {
    std::string file;
    int line = 0;
    int column = 0;
    std::string text() const;
};

// One expected verdict field set; a field left unset is not compared.
struct expected_verdict {
    std::optional<int> recognizer, chain_id, result, action;
};

// A case run through the core by --test.
struct test_case {
    place where;
    std::string label;    // "rule 1001, case 2" or "tests[3]"
    uint64_t rule_id = 0; // the rule whose case it is; 0 for a file's case
    std::string function;
    std::string flow;   // codes, newest first
    std::string script; // empty: the checker's fixed test name
    std::vector<std::string> params;
    int32_t level = 0;
    int32_t function_id = 0;
    std::optional<std::string> application; // whitelist of this application
    bool request_start = false;             // check the request start of `script`
    std::vector<std::string> marked;        // files marked as dangerous for the case
    // Request input: the call counts as holding a request value when
    // `from_request` is set, or when a parameter holds one of `request`'s
    // values (as the extension finds them).
    bool from_request = false;
    struct request_values {
        std::vector<std::string> queries; // query strings and form bodies (name=value&...)
        std::vector<std::string> cookies; // Cookie header texts (name=value; ...)
        std::vector<std::string> whole;   // raw bodies, URIs, header values
    };
    std::optional<request_values> request;
    expected_verdict expect;
};

// A per-script rule file and the script map keys that lead to it.
struct script_rule_file {
    place where;                      // the entry in its source
    std::string name;                 // base name of the .srule file
    std::vector<std::string> scripts; // script paths, or "*" for every script
    std::vector<builder::rule> rules;
};

struct whitelist_file {
    int version = 4; // API version: 3 or 4
    std::vector<builder::wl_record> records;
};

// A rule whose flow test was written as a chain of function names.
struct chain_note {
    uint64_t rule_id = 0;
    std::string chain;      // "base64_decode ... eval"
    std::string expression; // the anchored expression over the flow
};

// Everything a set of sources describes, ready for the writers.
struct rules_set {
    builder::database db;
    std::vector<script_rule_file> script_files;
    std::optional<whitelist_file> whitelist;
    std::vector<std::pair<std::string, whitelist_file>> applications;
    std::optional<std::string> exclude_list; // expression source
    std::vector<test_case> tests;
    std::vector<chain_note> chains;
    std::vector<std::string> warnings; // slow expressions built because their rule allows it
    std::map<uint64_t, place> rule_at; // where each rule (database or script rule) begins
};

// The report-only range of rule ids: verdicts of these ids are reported by
// the internal recognizer and never act; id 127510 never acts either.
inline constexpr uint64_t report_only_first = 120000;
inline constexpr uint64_t no_action_id = 127510;

// Reads and checks `files`. Returns the set when no problem was found;
// otherwise appends one line per problem to `errors` and returns nothing.
// `io_failed` is set when a file could not be read (the status is then 1).
// Only regular files of at most `max_source_size` bytes are read, and their
// nesting and expanded size are bounded (bounded_read.h).
std::optional<rules_set> read_sources(const std::vector<std::string> &files,
                                      std::vector<std::string> &errors, bool &io_failed,
                                      uint64_t max_source_size = default_max_source_size);

// Translates a chain of function names (oldest call first, "..." for any
// calls in between) into the expression over the flow, newest code first,
// anchored by the matcher at the flow's start. `code_of` gives each name's
// call code; `codes_in_use` holds every code of the dictionaries, so that
// a code matches its marked (upper-case) form unless that form is another
// function's code. Throws std::invalid_argument naming a missing function.
//
// A step whose `from_request` entry is set matches only the marked form of
// its code (the call held a request value); such a code must be a lower-case
// letter whose upper case is no code of the dictionaries (std::invalid_argument
// otherwise).
std::string chain_expression(const std::vector<std::string> &chain,
                             const std::vector<std::pair<std::string, char>> &code_of,
                             const std::string &codes_in_use,
                             const std::vector<bool> *from_request = nullptr);

// The marked form of `code` (its upper case), or a reason why it has none.
std::optional<char> marked_code(char code, const std::string &codes_in_use, std::string &why);

// The inverse, for display: the names of a chain expression that
// chain_expression made (a step that must hold request input shown as
// "name(from request)"), or nothing for any other expression.
std::optional<std::string>
chain_of_expression(const std::string &expression,
                    const std::vector<std::pair<char, std::string>> &name_of);

} // namespace qorv::rules_build
