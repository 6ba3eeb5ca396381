/*
 * Runs the curl program once per call and turns what it leaves on disk into an `Exchange`. `curl`
 * maps the options to arguments, has the response head and body written to separate scratch files,
 * and reads both back before the directory goes. It then parses the final head block into
 * protocol, status and headers. Header names are stored in lower case and `all` and `one` compare
 * exactly, so callers must ask in lower case.
 */
#include "web/tests/curl_exchange.hpp"

#include <chrono>
#include <cctype>
#include <cstdlib>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::web::test_support {

std::vector<std::string> Exchange::all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.push_back(v);
    return out;
}

std::string Exchange::one(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

Exchange curl(const std::string& url, const CurlOptions& options) {
    Exchange out;
    auto dir = corvane::test_support::TempDir::create("web-curl");
    if (!dir) {
        out.error = dir.error();
        return out;
    }
    const auto head_file = dir->path() / "head";
    const auto body_file = dir->path() / "body";
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "30", "-D", head_file.string(), "-o", body_file.string()};
    if (options.h2c)
        argv.push_back("--http2-prior-knowledge");
    else if (options.http2)
        argv.push_back("--http2");
    else
        argv.push_back("--http1.1");
    // `-I` is needed for HEAD, as `-X HEAD` would leave curl expecting a body. A GET with a body
    // names its method explicitly because `--data-binary` would otherwise turn it into a POST.
    if (options.method == "HEAD")
        argv.push_back("-I");
    else if (options.method != "GET" || options.body_file)
        argv.insert(argv.end(), {"-X", options.method});
    if (!options.cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + options.cookie});
    if (options.body_file) argv.insert(argv.end(), {"--data-binary", "@" + options.body_file->string()});
    if (options.content_type) argv.insert(argv.end(), {"-H", "Content-Type: " + *options.content_type});
    if (options.ca_file) argv.insert(argv.end(), {"--cacert", options.ca_file->string()});
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    argv.push_back(url);
    corvane::test_support::RunOptions run_options;
    // Longer than curl's own 30 s limit, so a stalled transfer normally ends with curl's own error
    // message.
    run_options.time_limit = std::chrono::seconds(60);
    auto run = corvane::test_support::run_program(argv, run_options);
    if (!run) {
        out.error = run.error();
        return out;
    }
    // No return here: a transfer that failed midway may still have left a head and part of a body,
    // so `error` and `status` can both be set.
    if (!run->exited_zero()) out.error = run->describe();
    auto head = corvane::test_support::read_file(head_file);
    auto body = corvane::test_support::read_file(body_file);
    if (body) out.body = *body;
    if (!head) return out;
    // The last head block is the final answer (a 100 Continue may precede it).
    std::string_view text = *head;
    std::size_t start = 0;
    // The bound skips a terminator that ends the text, so `start` never moves past the last block.
    // After "HTTP/1.1 100 Continue" (21 bytes) and its blank line, `start` becomes 25, where the
    // next status line begins.
    for (auto pos = text.find("\r\n\r\n"); pos != std::string_view::npos && pos + 4 < text.size();
         pos = text.find("\r\n\r\n", pos + 4))
        start = pos + 4;
    text = text.substr(start);
    bool first = true;
    while (!text.empty()) {
        const auto eol = text.find("\r\n");
        const auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 2);
        if (line.empty()) break;
        if (first) {
            first = false;
            const auto sp = line.find(' ');
            out.protocol = std::string(line.substr(0, sp));
            // For "HTTP/2 200" the space is at 6, so the protocol is "HTTP/2" and the three
            // characters from 7 give 200.
            out.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            continue;
        }
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.headers.emplace_back(std::move(name), std::string(value));
    }
    return out;
}

}  // namespace corvane::web::test_support
