#pragma once
// What the overlay used to carry built in: the passwords of the sealed header fields and
// selection records, the text a host window's title must hold, and the limits of the
// source streams. The defaults are the values the host application writes with; a
// deployment that seals with other passwords sets them here.

#include <cstdint>
#include <string>

namespace orvane {

struct TOverlaySettings {
    // Passwords of the sealed header fields, by field.
    std::string QuickHashPassword = "brommelix";
    std::string PathPassword = "zunt";
    std::string FileInfoPassword = "tarnoquy";
    std::string GOPPatternPassword = "jqv";
    std::string ReservedPassword = "qjv";  // the sealed item read and dropped before FPSDetails
    std::string FPSDetailsPassword = "qjv";
    std::string DimensionsPassword = "harlowvenk";
    std::string DimensionPosPtsPassword = "harlowvenkmurda";
    std::string StreamNamePosPtsPassword = "culvernoktabrisq";
    // Password of every selection record.
    std::string SelectionPassword = "fenwadorp";

    // A host window counts only when its title holds this text (case-sensitive).
    std::string HostTitleText = "Vantrel, LLC";

    // Largest thumbnail a header may carry, in bytes.
    int64_t MaxThumbnailBytes = 1073741823;
    // More selections than this load none.
    int32_t MaxSelectionCount = 1024;

    // D-Bus address where the file manager is asked to show a file with it selected
    // (org.freedesktop.FileManager1); empty: the user's session bus.
    std::string FileManagerBus;
    // Program that opens a folder (given as its one argument) when no file manager answers
    // on the bus.
    std::string FileManagerProgram = "xdg-open";
};

// The settings a default-constructed model uses.
const TOverlaySettings& DefaultOverlaySettings();

}  // namespace orvane
