#include <fmt/format.h>
#include <glib.h>

#include <algorithm>

#include "base/text.hpp"
#include "runtime/process.hpp"
#include "services/clients/calls.hpp"
#include "services/clients/git_run.hpp"

namespace services::git {

namespace {

std::string start_failure(const std::string& program, const std::string& why) {
    return fmt::format("could not run `{}`: {}", program, why);
}

std::size_t cut_point(std::string_view text) {
    std::size_t cut = std::min(kCapLimit, text.size());
    // Back up to a character boundary: continuation bytes are 10xxxxxx.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// `text` holds at least the first kCapLimit + 1 bytes of a text `full_len` long.
std::string cut_with_marker(std::string_view text, std::size_t full_len) {
    return fmt::format("{}\n\n[…truncated at {} of {} bytes…]", text.substr(0, cut_point(text)), kCapLimit, full_len);
}

// Gives the same text as cap(trim(all output)) while keeping only what the
// cap can show: a build log of many megabytes never sits in memory whole.
class Collector {
public:
    void add(std::string_view s) {
        // Pieces are whole characters (a line or a line feed), so white space
        // never straddles two of them.
        if (!started_) {
            s = base::text::trim_start(s);
            if (s.empty()) return;
            started_ = true;
        }
        total_ += s.size();
        std::size_t blank = trailing_white(s);
        trailing_ = blank == s.size() ? trailing_ + s.size() : blank;
        if (head_.size() < kKeep) head_.append(s.substr(0, std::min(s.size(), kKeep - head_.size())));
    }

    // add_line_feed() when `feed`, then add(s): once the head is full, only
    // the counts move.
    void add_line(std::string_view s, bool feed) {
        if (!started_ || head_.size() < kKeep) {
            if (feed) add_line_feed();
            add(s);
            return;
        }
        std::size_t n = s.size() + (feed ? 1 : 0);
        total_ += n;
        std::size_t blank = trailing_white(s);
        trailing_ = blank == s.size() ? trailing_ + n : blank;
    }

    // The same as add("\n"), without the look at its characters.
    void add_line_feed() {
        if (!started_) return;
        ++total_;
        ++trailing_;
        if (head_.size() < kKeep) head_.push_back('\n');
    }

    // A line of which only its head (at least the cap's worth) was kept,
    // with the white space at its ends counted by the runtime.
    void add_cut(const runtime::Line& line) {
        std::string_view head = line.text;
        std::size_t full = line.bytes, blank = line.trailing_blank;
        if (!started_) {
            if (blank == full) return;  // all white space
            // The head as written may be nothing but white space: start after it.
            full -= line.leading_blank;
            head = line.after_blank;
            started_ = true;
        }
        total_ += full;
        trailing_ = blank == full ? trailing_ + full : blank;
        if (head_.size() < kKeep) head_.append(head.substr(0, std::min(head.size(), kKeep - head_.size())));
    }

    std::string finish() const {
        std::size_t len = total_ - trailing_;
        if (len <= kCapLimit) return head_.substr(0, len);
        return cut_with_marker(head_, len);
    }

private:
    static constexpr std::size_t kKeep = kCapLimit + 1;

    // Most lines end in a character that is plainly not white space: that
    // one byte answers without decoding the line's end.
    static std::size_t trailing_white(std::string_view s) {
        if (s.empty()) return 0;
        auto last = static_cast<unsigned char>(s.back());
        if (last > 0x20 && last < 0x80) return 0;
        if (last < 0x80 && !base::text::is_space(last)) return 0;
        return s.size() - base::text::trim_end(s).size();
    }

    std::string head_;
    std::size_t total_ = 0;     // bytes after the leading white space
    std::size_t trailing_ = 0;  // white space bytes at the current end
    bool started_ = false;
};

// Hands each line to `on_line`, then adds it to the text. The collected
// text is the same as if every line had been held whole.
class Collected final : public runtime::LineConsumer {
public:
    explicit Collected(const OnLine& on_line) : on_line_(on_line) {}

    void line(const runtime::Line& line) override {
        if (!line.cut) {
            if (on_line_) on_line_(line.text);
            text.add_line(line.text, !first_);
            first_ = false;
            return;
        }
        std::string shown = cut_with_marker(line.text, line.bytes);
        if (on_line_) on_line_(shown);
        if (!first_) text.add_line_feed();
        first_ = false;
        text.add_cut(line);
    }

    void lines(const runtime::Lines& lines) override {
        if (on_line_)
            for (std::string_view l : lines.texts) on_line_(l);
        // Lines that lie in the read with their line feeds between them are
        // added as one piece.
        if (lines.joined) {
            text.add_line(*lines.joined, !first_);
            first_ = false;
            return;
        }
        for (std::string_view l : lines.texts) {
            text.add_line(l, !first_);
            first_ = false;
        }
    }

    Collector text;

private:
    const OnLine& on_line_;
    bool first_ = true;
};

// Every child gets the same spec: no terminal prompt from git (the child has
// no terminal either, so a credential question fails at once with git's own
// message instead of waiting for ever).
runtime::ChildSpec make_spec(std::optional<std::string> dir, std::string program, Args args) {
    runtime::ChildSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = std::move(dir);
    spec.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    return spec;
}

// An empty folder would silently mean the application's own working folder.
std::string no_folder(const std::string& program) { return start_failure(program, "no working folder given"); }

// The captured run; `decode` false keeps standard output as raw bytes.
Task<Result<std::string>> run_captured(std::string dir, std::string program, Args args, bool decode,
                                       std::optional<std::string> input = std::nullopt) {
    if (dir.empty()) co_return runtime::err(no_folder(program));
    // A named spec: g++ 12 destroys a braced temporary in a co_await twice.
    runtime::ChildSpec spec = make_spec(dir, program, args);
    spec.stdin_text = std::move(input);
    auto r = co_await runtime::capture(std::move(spec));
    if (!r.exit.started) co_return runtime::err(start_failure(program, r.exit.start_error));
    std::string out = decode ? base::text::decode_lossy(r.out) : std::move(r.out);
    if (r.exit.success) co_return out;
    std::string why = base::text::trim(base::text::decode_lossy(r.err));
    if (why.empty()) why = base::text::trim(decode ? out : base::text::decode_lossy(out));
    co_return runtime::err(fmt::format("{}\n\nwhile running: `{} {}`", why, program, short_command(args)));
}

}  // namespace

Task<Result<std::string>> run(std::string dir, std::string program, Args args) {
    co_return co_await run_captured(std::move(dir), std::move(program), std::move(args), true);
}

Task<Result<std::string>> run_input(std::string dir, std::string program, Args args, std::string input) {
    co_return co_await run_captured(std::move(dir), std::move(program), std::move(args), true, std::move(input));
}

Task<Result<std::string>> run_bytes(std::string dir, std::string program, Args args) {
    co_return co_await run_captured(std::move(dir), std::move(program), std::move(args), false);
}

Task<std::string> run_lenient(std::string dir, std::string program, Args args) {
    if (dir.empty()) co_return std::string();
    runtime::ChildSpec spec = make_spec(dir, program, std::move(args));
    auto r = co_await runtime::capture(std::move(spec));
    if (!r.exit.started) co_return std::string();
    co_return base::text::decode_lossy(r.out);
}

Task<Result<std::string>> run_git(std::string dir, Args args) {
    return run(std::move(dir), std::string(calls::git::program), std::move(args));
}

Task<Streamed> run_streaming(std::optional<std::string> dir, std::string program, Args args, std::string stdin_text,
                             OnLine on_line) {
    runtime::ChildSpec spec = make_spec(std::move(dir), program, std::move(args));
    if (!stdin_text.empty()) {
        if (stdin_text.back() != '\n') stdin_text.push_back('\n');
        spec.stdin_text = std::move(stdin_text);
    }
    // A line longer than the cap is cut as the cap cuts, when it ends: the
    // run never holds more than the cap of any one line.
    spec.max_line = kCapLimit;
    Collected collected(on_line);
    auto exit = co_await runtime::stream_lines(std::move(spec), collected);
    if (!exit.started) co_return runtime::err(start_failure(program, exit.start_error));
    if (!exit.success) co_return runtime::err(collected.text.finish());
    co_return collected.text.finish();
}

Task<Streamed> run_shell_streaming(std::optional<std::string> dir, std::string command, std::string stdin_text,
                                   OnLine on_line) {
    // (Built first: g++ 12 mis-compiles a braced list inside co_await.)
    Args args{"-c", std::move(command)};
    std::string program = "sh";
    co_return co_await run_streaming(std::move(dir), std::move(program), std::move(args), std::move(stdin_text),
                                     std::move(on_line));
}

Task<Streamed> run_command(std::string program, Args args) {
    OnLine ignore = [](std::string_view) {};
    co_return co_await run_streaming(std::nullopt, std::move(program), std::move(args), std::string(),
                                     std::move(ignore));
}

std::string short_command(const Args& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out.push_back(' ');
        const std::string& a = args[i];
        glong chars = g_utf8_validate(a.data(), gssize(a.size()), nullptr) ? g_utf8_strlen(a.data(), gssize(a.size()))
                                                                           : glong(a.size());
        if (chars > glong(kShortArgLimit) && g_utf8_validate(a.data(), gssize(a.size()), nullptr)) {
            const char* end = g_utf8_offset_to_pointer(a.data(), glong(kShortArgLimit));
            out += fmt::format("{}… ({} chars)", std::string_view(a.data(), end - a.data()), chars);
        } else {
            out += a;
        }
    }
    return out;
}

std::string cap(std::string_view text) {
    if (text.size() <= kCapLimit) return std::string(text);
    return cut_with_marker(text, text.size());
}

std::size_t cap_cut(std::string_view text) { return text.size() <= kCapLimit ? text.size() : cut_point(text); }

std::string cap(std::string_view head, std::size_t full_len) {
    if (full_len <= kCapLimit) return std::string(head.substr(0, full_len));
    return cut_with_marker(head, full_len);
}

}  // namespace services::git
