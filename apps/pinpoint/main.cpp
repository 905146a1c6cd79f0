// pinpoint: camera movies in, localization tables and images out.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "commands/Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"pinpoint: single-molecule localization from camera movies"};
  app.require_subcommand(1);
  pinpoint::cli::AddRenderCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help exits 0; every other parse failure is a usage error.
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pinpoint: %s\n", e.what());
    return 2;
  }
  return 0;
}
