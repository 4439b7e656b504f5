#pragma once
// Running the forges' command-line clients, gh and az, with the arguments as
// the `calls::` builders return them (see git::run_git for why one helper a
// program): `co_await forge::run_gh(dir, calls::gh::pr_view(number, fields))`.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace services::forge {

using runtime::Result;
using runtime::Task;

// A captured run in `dir`, as git::run. An az run whose arguments az would
// read as a file name (refuse_file_read) fails without running.
Task<Result<std::string>> run_gh(std::string dir, std::vector<std::string> args);
Task<Result<std::string>> run_az(std::string dir, std::vector<std::string> args);
// The standard output read as JSON. A failed run gives its error text with
// credentials redacted; output that is not JSON gives `unreadable` followed
// by the reader's message.
Task<Result<nlohmann::json>> run_gh_json(std::string dir, std::vector<std::string> args,
                                         std::string unreadable = "could not read gh output: ");
Task<Result<nlohmann::json>> run_az_json(std::string dir, std::vector<std::string> args,
                                         std::string unreadable = "could not read az output: ");

}  // namespace services::forge
