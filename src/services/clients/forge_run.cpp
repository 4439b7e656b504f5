#include "services/clients/forge_run.hpp"

#include <nlohmann/json.hpp>

#include "services/clients/calls.hpp"
#include "services/clients/forge.hpp"
#include "services/clients/git_run.hpp"
#include "services/clients/json_text.hpp"

namespace services::forge {

namespace {

Task<Result<nlohmann::json>> run_json(std::string dir, std::string program, std::vector<std::string> args,
                                      std::string unreadable) {
    auto r = co_await git::run(std::move(dir), std::move(program), std::move(args));
    if (!r) co_return runtime::err(redact(r.error()));
    auto j = json_text::parse(r.value());
    if (!j) co_return runtime::err(unreadable + j.error());
    co_return std::move(j).value();
}

}  // namespace

Task<Result<std::string>> run_gh(std::string dir, std::vector<std::string> args) {
    return git::run(std::move(dir), std::string(calls::gh::program), std::move(args));
}

Task<Result<std::string>> run_az(std::string dir, std::vector<std::string> args) {
    if (auto why = refuse_file_read(args)) co_return runtime::err(std::move(*why));
    co_return co_await git::run(std::move(dir), std::string(calls::az::program), std::move(args));
}

Task<Result<nlohmann::json>> run_gh_json(std::string dir, std::vector<std::string> args, std::string unreadable) {
    return run_json(std::move(dir), std::string(calls::gh::program), std::move(args), std::move(unreadable));
}

Task<Result<nlohmann::json>> run_az_json(std::string dir, std::vector<std::string> args, std::string unreadable) {
    if (auto why = refuse_file_read(args)) co_return runtime::err(std::move(*why));
    co_return co_await run_json(std::move(dir), std::string(calls::az::program), std::move(args),
                                std::move(unreadable));
}

}  // namespace services::forge
