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
    // names a file, "-" for standard input. az reads every argument, or its
    // text after its first "=", that begins with "@" as a file name: each file
    // it reads is recorded, and the description's is the body. A file that
    // cannot be read fails the call, as it would for real.
    nlohmann::json body;
    std::vector<std::string> files;
    auto read_file = [&](const std::string& file, std::string& out) {
        if (file == "-" || file == "/dev/stdin") {
            out = input;
            return true;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    std::string unreadable;
    for (std::size_t i = 0; i < args.size() && unreadable.empty(); ++i) {
        std::string file;
        bool is_body = true;
        const std::string& a = args[i];
        if (tool == "gh" && (a == "--body-file" || a == "-F") && i + 1 < args.size()) {
            file = args[i + 1];
        } else if (tool == "gh" && a.rfind("--body-file=", 0) == 0) {
            file = a.substr(12);
        } else if (tool == "az") {
            auto eq = a.find('=');
            std::string value = eq == std::string::npos ? a : a.substr(eq + 1);
            if (value.size() < 2 || value.front() != '@') continue;
            file = value.substr(1);
            files.push_back(file);
            is_body = (i > 0 && args[i - 1] == "--description") || a.rfind("--description=", 0) == 0;
        } else {
            continue;
        }
        std::string text;
        if (!read_file(file, text))
            unreadable = file;
        else if (is_body)
            body = text;
    }

    char cwd[4096];
    std::string here = getcwd(cwd, sizeof cwd) ? cwd : "";
    {
        nlohmann::json call{{"tool", tool}, {"args", args},   {"cwd", here},
                            {"stdin", input}, {"body", body}, {"files", files}};
        std::ofstream log(dir + "/calls.jsonl", std::ios::app);
        log << call.dump() << "\n";
    }
    if (!unreadable.empty()) {
        std::cerr << "open " << unreadable << ": no such file or directory\n";
        return 1;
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
