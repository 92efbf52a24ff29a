#pragma once
// orvane-zip's commands on many files at once (add and move with masks, update, delete,
// extract with masks or --dest, test with masks). Their usage text and exit codes are in
// ZipBatchCommands.cpp and in orvane-zip's usage.

#include "ToolOptions.h"

#include <optional>

namespace orvane::zipcli {

// Runs the command line when it is one of the batch forms and returns the exit code;
// nothing when it is one of the single-entry forms (add ARCHIVE ENTRY=FILE...,
// extract ARCHIVE NAME OUT, test ARCHIVE) or no archive command at all.
std::optional<int> RunBatchCommand(const TToolArgs& Args);

}  // namespace orvane::zipcli
