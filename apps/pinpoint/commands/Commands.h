#pragma once
// The subcommands of the `pinpoint` tool. Each adds itself to the CLI11 application; its callback
// runs the command and throws CommandError (or MovieError, std::exception) on bad input, which
// main turns into one message and exit status 2.

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace pinpoint::cli {

class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void AddRenderCommand(CLI::App& app);
void AddSimulateCommand(CLI::App& app);
void AddEvaluateCommand(CLI::App& app);
void AddDriftCommand(CLI::App& app);
void AddLinkCommand(CLI::App& app);
void AddFilterCommand(CLI::App& app);
void AddPrecisionCommand(CLI::App& app);
void AddResolutionCommand(CLI::App& app);
void AddLocalizeCommand(CLI::App& app);
void AddSimulateBeadsCommand(CLI::App& app);
void AddCalibrateCommand(CLI::App& app);

}  // namespace pinpoint::cli
