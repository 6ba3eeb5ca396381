// corvane-web: the console's program. The command line module parses and
// runs the subcommands; `serve` is handed in from the engine.
#include <csignal>

#include "web/identity/cli.hpp"
#include "web/app/serve.hpp"
#include "web/app/serve_cli.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    corvane::web::ServeOptions options;
    corvane::web::ServeEntry entry{
        [&options](CLI::App& app) { return corvane::web::add_serve_command(app, options); },
        [&options] { return corvane::web::serve(options); },
    };
    return corvane::web::run_cli(argc, argv, entry);
}
