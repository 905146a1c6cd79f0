// pinpoint: camera movies in, localization tables and images out.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "commands/Commands.h"
#include "io/ProtectedInputs.h"

int main(int argc, char** argv) {
  // No command may write over a file it has read, whatever names its outputs were given.
  pinpoint::cli::ProtectInputs();
  CLI::App app{"pinpoint: single-molecule localization from camera movies"};
  app.require_subcommand(1);
  pinpoint::cli::AddSimulateCommand(app);
  pinpoint::cli::AddSimulateBeadsCommand(app);
  pinpoint::cli::AddCalibrateCommand(app);
  pinpoint::cli::AddLocalizeCommand(app);
  pinpoint::cli::AddEvaluateCommand(app);
  pinpoint::cli::AddRenderCommand(app);
  pinpoint::cli::AddDriftCommand(app);
  pinpoint::cli::AddLinkCommand(app);
  pinpoint::cli::AddFilterCommand(app);
  pinpoint::cli::AddPrecisionCommand(app);
  pinpoint::cli::AddResolutionCommand(app);
  std::string known;
  bool isCommand = false;
  for (const CLI::App* cmd : app.get_subcommands({})) {
    known += (known.empty() ? "" : ", ") + cmd->get_name();
    isCommand |= argc > 1 && cmd->get_name() == argv[1];
  }
  if (argc > 1 && argv[1][0] != '-' && !isCommand) {
    std::fprintf(stderr, "pinpoint: unknown command '%s' (%s)\n", argv[1], known.c_str());
    return 2;
  }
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
