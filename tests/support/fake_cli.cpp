// A stand-in for gh and az: answers from a table of canned replies and
// records every call. Usage (from a wrapper script on PATH):
//   fake_cli TOOL STATE_DIR ARGS...
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: fake_cli TOOL STATE_DIR ARGS...\n";
        return 2;
    }
    std::string tool = argv[1];
    std::string dir = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);

    std::string input;
    if (!isatty(0)) input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    // A body read from a file, as the real tools do: gh's --body-file (or -F)
    // names a file, "-" for standard input; az reads a value "@file" from that
    // file. A file that cannot be read fails the call, as it would for real.
    nlohmann::json body;
    auto read_body = [&](const std::string& file) {
        if (file == "-" || file == "/dev/stdin") {
            body = input;
            return true;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        body = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string file;
        const std::string& a = args[i];
        if (tool == "gh" && (a == "--body-file" || a == "-F") && i + 1 < args.size())
            file = args[i + 1];
        else if (tool == "gh" && a.rfind("--body-file=", 0) == 0)
            file = a.substr(12);
        else if (tool == "az" && a == "--description" && i + 1 < args.size() && args[i + 1].rfind("@", 0) == 0)
            file = args[i + 1].substr(1);
        else if (tool == "az" && a.rfind("--description=@", 0) == 0)
            file = a.substr(15);
        else
            continue;
        if (!read_body(file)) {
            std::cerr << "open " << file << ": no such file or directory\n";
            return 1;
        }
    }

    char cwd[4096];
    std::string here = getcwd(cwd, sizeof cwd) ? cwd : "";
    {
        nlohmann::json call{{"tool", tool}, {"args", args}, {"cwd", here}, {"stdin", input}, {"body", body}};
        std::ofstream log(dir + "/calls.jsonl", std::ios::app);
        log << call.dump() << "\n";
    }

    nlohmann::json table = nlohmann::json::array();
    {
        std::ifstream in(dir + "/table.json");
        if (in) table = nlohmann::json::parse(in, nullptr, false);
        if (table.is_discarded()) table = nlohmann::json::array();
    }
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        const auto& rule = *it;
        if (rule.value("tool", "") != tool) continue;
        std::vector<std::string> want = rule.value("args", std::vector<std::string>{});
        bool prefix = rule.value("prefix", false);
        bool match =
            prefix ? (want.size() <= args.size() && std::equal(want.begin(), want.end(), args.begin())) : want == args;
        if (!match) continue;
        std::cout << rule.value("out", "");
        std::cerr << rule.value("err", "");
        return rule.value("exit", 0);
    }
    std::cerr << "fake " << tool << ": no canned reply for:";
    for (auto& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    return 1;
}
