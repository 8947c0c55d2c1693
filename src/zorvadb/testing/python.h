// Runs a short Python program for cross-checks against Python's own readers
// (json, lz4.block). Tests use it to show that files we write read the same
// in Python and that Python's bytes read the same here.
#pragma once

#include <string>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::testing {

// Runs `python3 -c script args...`; returns its standard output, or an error
// holding the exit status and standard error.
Result<std::string, std::string> run_python(const std::string& script,
                                            const std::vector<std::string>& args = {});

}  // namespace zorvadb::testing
