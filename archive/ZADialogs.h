#pragma once
// The questions the archiver puts to the user when no handler answers them: modal Qt
// dialogs on the main thread, asked only where a Qt application that shows windows runs
// in the process. Without one (a command-line program, a test on a headless platform)
// nothing is asked: each function says so, and the caller keeps its windowless answer,
// so that an automated run never waits for a click.

#include "ZipArchiver.h"

#include <optional>
#include <string>

namespace orvane {

// A Qt application with windows on a real display runs in this process.
bool CanAskUser();

enum class TZAOverwriteAnswer : uint8_t { Yes, No, NoToAll, YesToAll, Closed };
// "Overwrite file ..." with Yes, No, No to all and Yes to all; nothing when not asked.
std::optional<TZAOverwriteAnswer> AskOverwrite(const std::string& Text);

// The password dialog for FileName, starting with Password; the text typed (ANSI bytes
// where the code page holds it) when OK was pressed, an empty optional inside when it
// was cancelled; nothing when not asked.
std::optional<std::optional<std::string>> AskPassword(const std::string& FileName, const std::string& Password);

// An OK/Cancel question (the volume requests, disk full): whether OK was pressed; nothing
// when not asked.
std::optional<bool> AskOkCancel(const std::string& Text);

// The failure question for an entry (Abort and Ignore for a name too long, else Abort,
// Retry and Ignore); nothing when not asked.
std::optional<TZAAction> AskFailure(int NativeError, const std::string& Message);

}  // namespace orvane
