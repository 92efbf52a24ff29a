#pragma once
// The storage classes save themselves into an open archive when they are destroyed.
// The archive reports a failure by throwing, and nothing may leave a destructor: the
// failure is logged through the process logger and the unsaved changes are given up.

#include <exception>
#include <string>

namespace orvane {

// Logs a store into archive entry `entry` that failed with `reason`.
void LogAutoSaveFailure(const void* sender, const char* className, const std::string& entry,
                        const std::string& reason) noexcept;

// Calls `autoSave` (the object's AutoSave); whatever it throws is logged, never let out.
template <typename AutoSave>
void AutoSaveOnDestroy(const void* sender, const char* className, const std::string& entry,
                       AutoSave&& autoSave) noexcept
{
    try {
        autoSave();
    } catch (const std::exception& e) {
        LogAutoSaveFailure(sender, className, entry, e.what());
    } catch (...) {
        LogAutoSaveFailure(sender, className, entry, "unknown error");
    }
}

}  // namespace orvane
