#pragma once
// The maintenance commands of orvane-zip (rename, comment, attr, repair, sfx); their forms,
// output and exit codes are described in ZipMaintCommands.cpp.

// True for a command name this file runs.
bool IsZipMaintCommand(const char* Command);
// Runs argv[1] with the arguments behind it; returns the exit code.
int RunZipMaintCommand(int argc, char** argv);
