// Event triggers. Without a handler, the questions are asked with the default dialogs
// (ZADialogs) where a Qt application with windows runs in the process; elsewhere (the
// command-line tools, automated runs) a dialog would wait for ever, and the windowless
// answers hold:
//  - overwrite an existing entry (omPrompt): No, the stored entry is kept;
//  - password of an encrypted entry: the entry is skipped (the caller sees the failure);
//  - failure of one entry in a commit: Abort, the whole update is rolled back;
//  - a disk for a spanned archive: the volume file is taken when it is there (a blank one
//    as offered), else the request is cancelled;
//  - disk full: native 65, as outside spanning.
#include "ZADialogs.h"
#include "ZipArchiver.h"

#include <algorithm>

namespace orvane {

namespace {
std::string Backslashed(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}
}  // namespace

void TZABaseArchiver::DoOverallProgress(double Progress, TZAProcessOperation Operation, TZAProgressPhase Phase, bool& Cancel)
{
    if (OnOverallProgress)
        OnOverallProgress(*this, Progress, Operation, Phase, Cancel);
    else
        Cancel = false;
}

void TZABaseArchiver::DoFileProgress(const std::string& FileName, double Progress, TZAProcessOperation Operation,
                                     TZAProgressPhase Phase, bool& Cancel)
{
    if (OnFileProgress)
        OnFileProgress(*this, Backslashed(FileName), Progress, Operation, Phase, Cancel);
    else
        Cancel = false;
}

void TZABaseArchiver::DoCopyTempFileProgress(double Progress, TZAProgressPhase Phase, bool& Cancel)
{
    Cancel = false;
    if (OnCopyTempFileProgress)
        OnCopyTempFileProgress(*this, Progress, Phase, Cancel);
}

void TZABaseArchiver::DoConfirmOverwrite(const std::string& SourceFileName, std::string& DestFileName, bool& Confirm)
{
    if (OnConfirmOverwrite) {
        OnConfirmOverwrite(*this, SourceFileName, DestFileName, Confirm);
        return;
    }
    Confirm = false;
    const auto answer = AskOverwrite("Overwrite file \"" + DestFileName + "\" with \"" + SourceFileName + "\"");
    if (!answer)
        return;
    switch (*answer) {
    case TZAOverwriteAnswer::Yes: Confirm = true; break;
    case TZAOverwriteAnswer::YesToAll:
        Confirm = true;
        FOptions.OverwriteMode = omAlways;
        break;
    case TZAOverwriteAnswer::NoToAll: FOptions.OverwriteMode = omNever; break;
    default: break;
    }
}

void TZABaseArchiver::DoConfirmProcessFile(const std::string& FileName, TZAProcessOperation Operation, bool& Confirm)
{
    Confirm = true;
    if (OnConfirmProcessFile)
        OnConfirmProcessFile(*this, FileName, Operation, Confirm);
}

void TZABaseArchiver::DoPassword(const std::string& FileName, std::string& NewPassword, bool& SkipFile)
{
    if (OnPassword) {
        OnPassword(*this, FileName, NewPassword, SkipFile);
        return;
    }
    const auto answer = AskPassword(FileName, NewPassword);
    if (answer && *answer) {
        NewPassword = **answer;
        SkipFile = false;
    } else {
        SkipFile = true;
    }
}

void TZABaseArchiver::DoProcessFileFailure(const std::string& FileName, TZAProcessOperation Operation, int NativeError,
                                           int ErrorCode, const std::string& ErrorMessage, TZAAction& Action)
{
    Action = fxaIgnore;
    if (OnProcessFileFailure)
        OnProcessFileFailure(*this, FileName, Operation, NativeError, ErrorCode, ErrorMessage, Action);
    else
        Action = AskFailure(NativeError, ErrorMessage).value_or(fxaAbort);
}

void TZABaseArchiver::DoDiskFull(int VolumeNumber, const std::string& VolumeFileName, bool& Cancel)
{
    Cancel = false;
    if (OnDiskFull) {
        OnDiskFull(*this, VolumeNumber + 1, VolumeFileName, Cancel);
        return;
    }
    if (FSpanningMode == smSpanning) {
        TZAVolumeNumberInfo info;
        info.SetVolumeNumber(VolumeNumber);
        const auto ok = AskOkCancel("Disk is full. Required free space: " +
                                    std::to_string(FSpanningOptions.GetVolumeSize(info)) +
                                    " bytes, but available only: " + std::to_string(DiskFreeSpace(VolumeFileName)) +
                                    " bytes. Clean the disk or find another blank disk");
        if (ok) {
            Cancel = !*ok;
            return;
        }
    }
    throw EZAException(65);
}

void TZABaseArchiver::DoProcessVolumeFailure(TZAProcessOperation Operation, int VolumeNumber,
                                             const std::string& VolumeFileName, bool& Cancel)
{
    if (OnProcessVolumeFailure)
        OnProcessVolumeFailure(*this, Operation, VolumeNumber, VolumeFileName, Cancel);
}

void TZABaseArchiver::DoStoreFile(std::string& FileName, int32_t& FileAttr, std::string& Comment,
                                  const std::string& OriginalFileName)
{
    if (!OnStoreFile)
        return;
    FileName = Backslashed(FileName);
    OnStoreFile(*this, FileName, FileAttr, Comment, OriginalFileName);
    std::replace(FileName.begin(), FileName.end(), '\\', '/');
}

void TZABaseArchiver::DoExtractFile(std::string& FileName, uint32_t& FileAttr, const std::string& Comment)
{
    FileName = Backslashed(FileName);
    if (OnExtractFile)
        OnExtractFile(*this, FileName, FileAttr, Comment);
}

}  // namespace orvane
