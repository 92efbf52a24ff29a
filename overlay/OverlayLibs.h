#pragma once
// The overlay's helpers beside the shared ones of CommonLibs (whole-stream zlib, whose
// DecompressStreamZ the overlay uses as it is, the string reader, the program folder):
// sealed-text openers (SealedText.h), natural order, window existence, showing a file in
// the file manager and a recursive file listing.

#include "CommonLibs.h"
#include "OverlaySettings.h"
#include "SealedText.h"
#include "X11Window.h"

#include <functional>
#include <string>
#include <vector>

class QObject;

namespace orvane {

// Natural order of two texts: digit runs compare by value, letters without regard to
// case; <0, 0 or >0.
int CompareNaturalText(const std::string& A, const std::string& B);
// The same on two items of a list (the custom sort of a string list).
int CompareNatural(const std::vector<std::string>& List, int Index1, int Index2);

// False for window 0 without asking the display server; else whether the window exists
// on `Display` (empty: $DISPLAY).
bool WindowExists(TXWindowId Handle, const std::string& Display = {});

// Shows `Path` selected in its folder in the file manager: the ShowItems call of
// org.freedesktop.FileManager1 on `Settings.FileManagerBus`, and where no file manager
// answers there, the folder opened by `Settings.FileManagerProgram` (started directly, the
// folder its only argument). The long-path prefix "\\?\" is dropped first. True only when
// one of them did it: the call was answered, or the program ended with 0 (or still runs
// after a few seconds: it shows the folder itself). False when the file does not exist.
bool ShowInExplorer(const std::string& Path, const TOverlaySettings& Settings = DefaultOverlaySettings());
// The same without waiting for either: returns at once, and Done (when set) is called later
// with the outcome on Context's thread, which must run an event loop (nothing more happens
// once Context is gone). For the user-interface thread, which a file manager that is slow to
// answer, or never answers, must not hold up.
void ShowInExplorerLater(const std::string& Path, const TOverlaySettings& Settings, QObject* Context,
                         std::function<void(bool)> Done = {});

// Appends to List the path of every file of Folder matching Mask (Windows wildcards,
// without regard to case; empty or "*.*" matches every name), then those of each subfolder
// (names not beginning with "."), depth first. A folder reached twice (through a link)
// is listed once.
void ListFilesRecursive(std::vector<std::string>& List, const std::string& Folder, const std::string& Mask);

}  // namespace orvane
