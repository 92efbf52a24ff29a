#pragma once
// The maintenance commands of orvane-zip (rename, comment, attr, repair, sfx); their forms,
// output and exit codes are described in ZipMaintCommands.cpp.

#include "ToolOptions.h"

#include <string>

// True for a command name this file runs.
bool IsZipMaintCommand(const std::string& Command);
// Runs the command with its arguments and options; returns the exit code.
int RunZipMaintCommand(const orvane::TToolArgs& Args);
