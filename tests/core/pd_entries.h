// Function entries for the tests of checks against compiled pattern databases.
#pragma once

#include "builder/pd_writer.h"

namespace pd_test {

// An entry for fopen (code 'f') with every flag bit on and all five scans on
// scanning database 0: every scan and built-in test runs. Suppressions and
// rules are left to the caller.
inline qorv::builder::pd_func every_test_func()
{
    qorv::builder::pd_func f;
    f.name = "fopen";
    f.code = 'f';
    f.flags = 0xFFFF;
    f.flow_db = f.params_db = f.script_db = f.param1_db = f.param2_db = 0;
    return f;
}

} // namespace pd_test
