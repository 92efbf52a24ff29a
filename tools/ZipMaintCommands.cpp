// Maintenance commands of orvane-zip:
//
//   orvane-zip rename ARCHIVE OLD NEW [--product]
//
// renames entry OLD (its whole stored name, or its last part) to NEW; a folder entry takes
// everything below it along. Prints one line per renamed entry: "renamed", a tab, the old
// name, a tab, the new name.
//
//   orvane-zip comment ARCHIVE [ENTRY] TEXT [--product]
//
// sets the comment of every entry the mask ENTRY finds (one line "commented", a tab and
// the name per entry), or without ENTRY the archive's comment (one line "commented").
// TEXT's bytes are stored as given, at most 65535 of them.
//
//   orvane-zip attr ARCHIVE CHANGE... [--] MASK... [--product]
//
// changes the attributes of every entry a MASK finds, each from its own present value.
// A CHANGE is one of
//   +r -r   read-only (0x01) on or off        +h -h   hidden (0x02)
//   +s -s   system (0x04)                     +a -a   archive (0x20)
//   =VALUE  the whole external attribute word (decimal, or hexadecimal with 0x)
//   i=VALUE the internal attribute word (0 to 65535)
// and is applied in the order given; a folder entry keeps its folder bit (0x10) and a
// file never gets it. Arguments behind "--" are masks even when they look like changes.
// Prints one line per changed entry: "attr", a tab, the external attributes (8 lowercase
// hex digits), a tab, the internal attributes (4 lowercase hex digits), a tab, the name.
// A mask that finds nothing fails the command (native 31) before anything changes.
//
//   orvane-zip repair DAMAGED OUT [--product] [--password PW]
//
// writes to OUT a new archive of every entry of DAMAGED that still decompresses with a
// matching check (OUT appears only when complete; it may name DAMAGED itself). Prints one
// line per entry: "recovered", a tab and the name, or "lost", a tab, the name, a tab and
// the native error that lost it; before them "note", a tab and a text for what it found
// wrong with the archive as a whole (an entry count that wrapped). Without --product a
// damaged archive is read as the ZIP variant, or as the product variant when no ZIP
// record is found in it.
//
//   orvane-zip sfx ARCHIVE STUB OUT [--product]
//
// writes the file STUB followed by ARCHIVE to OUT with the directory's offsets counted
// from OUT's start (OUT appears only when complete) and prints "sfx", a tab and OUT.
//
// Names in the output are escaped like those of the list command. The password may also
// come from the environment variable ORVANE_ZIP_PASSWORD; it is never printed.
// Exit codes: 0 done; 1 an error (stderr: native error number, a tab and the message;
// the archive is left as it was); 2 wrong command line; 3 repair lost some entries.

#include "ZipMaintCommands.h"
#include "ZipText.h"

#include "Stream.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace orvane;
using orvane::zipcli::Escaped;
using orvane::zipcli::OpenExisting;
using orvane::zipcli::PrintFailure;
using orvane::zipcli::RequireReadableFile;
using orvane::zipcli::UsageError;

namespace {

struct TMaintArgs {
    bool product = false;
    std::string password;
    std::vector<std::string> rest;
    size_t beforeEndOfOptions = 0;  // how many of rest stood before "--"
};

// Through a link: the link stays, the archive it leads to changes.
void OpenForChange(TZipArchiver& z, const std::string& path, bool product)
{
    OpenExisting(z, zipcli::FileToReplace(path, 12), product, kFileModeReadWriteDenyWrite);
}

std::vector<std::string> Names(TZipArchiver& z)
{
    std::vector<std::string> names;
    TZADirArray& dir = z.DirManager()->CDir;
    for (int i = 0; i < dir.Count(); ++i)
        names.push_back(dir.GetItemPtr(i)->Name);
    return names;
}

int Rename(const TMaintArgs& a)
{
    TZipArchiver z;
    OpenForChange(z, a.rest[0], a.product);
    const std::vector<std::string> before = Names(z);
    z.RenameFile(a.rest[1], a.rest[2]);
    const std::vector<std::string> after = Names(z);
    z.CloseArchive();
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i] != after[i])
            orvane::tooltext::Out("renamed\t" + Escaped(before[i]) + "\t" + Escaped(after[i]) + "\n");
    return 0;
}

int Comment(const TMaintArgs& a)
{
    const std::string& text = a.rest.back();
    if (text.size() > 0xFFFF)
        return UsageError("a comment holds at most 65535 bytes");
    TZipArchiver z;
    OpenForChange(z, a.rest[0], a.product);
    if (a.rest.size() == 2) {
        z.SetComment(text);
        z.CloseArchive();
        orvane::tooltext::Out("commented\n");
        return 0;
    }
    std::vector<std::string> names;
    TZAArchiveItem f;
    for (bool found = z.FindFirst(a.rest[1], f); found; found = z.FindNext(f))
        names.push_back(z.DirManager()->CDir.GetItemPtr(f.Handle.ItemNo)->Name);
    if (names.empty())
        throw EZAException(31, std::vector<TZAFormatArg>{a.rest[1]});
    z.ChangeFilesComment(a.rest[1], text);
    z.CloseArchive();
    for (const std::string& n : names)
        orvane::tooltext::Out(orvane::zipcli::EntryLine("commented", n));
    return 0;
}

bool ParseNumber(const std::string& s, uint64_t limit, uint32_t& value)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > limit || s[0] == '-' || s[0] == '+')
        return false;
    value = uint32_t(v);
    return true;
}

struct TAttrChange {
    enum Kind { Set, Clear, Whole, Internal } kind;
    uint32_t value;
};

bool ParseChange(const std::string& s, TAttrChange& c)
{
    if (s.size() == 2 && (s[0] == '+' || s[0] == '-')) {
        uint32_t bit = 0;
        switch (s[1]) {
        case 'r': bit = faReadOnly; break;
        case 'h': bit = faHidden; break;
        case 's': bit = faSysFile; break;
        case 'a': bit = faArchive; break;
        default: return false;
        }
        c = {s[0] == '+' ? TAttrChange::Set : TAttrChange::Clear, bit};
        return true;
    }
    if (s.rfind("=", 0) == 0) {
        c.kind = TAttrChange::Whole;
        return ParseNumber(s.substr(1), 0xFFFFFFFFull, c.value);
    }
    if (s.rfind("i=", 0) == 0) {
        c.kind = TAttrChange::Internal;
        return ParseNumber(s.substr(2), 0xFFFF, c.value);
    }
    return false;
}

int Attr(const TMaintArgs& a)
{
    std::vector<TAttrChange> changes;
    std::vector<std::string> masks;
    for (size_t i = 1; i < a.rest.size(); ++i) {
        const std::string& s = a.rest[i];
        // Arguments behind "--" are masks even when they look like changes.
        const bool masksOnly = i >= a.beforeEndOfOptions;
        TAttrChange c{};
        if (!masksOnly && masks.empty() && ParseChange(s, c))
            changes.push_back(c);
        else if (!masksOnly && masks.empty() && !s.empty() && (s[0] == '+' || s[0] == '=' || s.rfind("i=", 0) == 0))
            return UsageError("not an attribute change: '" + Escaped(s) + "' (+r -r +h -h +s -s +a -a =VALUE i=VALUE)");
        else
            masks.push_back(s);
    }
    if (changes.empty() || masks.empty())
        return UsageError(changes.empty() ? "attr needs a CHANGE before the masks" : "attr needs a MASK after the changes");

    TZipArchiver z;
    OpenForChange(z, a.rest[0], a.product);
    TZADirArray& dir = z.DirManager()->CDir;
    // Every mask must find something before anything changes.
    std::map<int, std::pair<uint32_t, uint32_t>> targets;
    for (const std::string& m : masks) {
        TZAArchiveItem f;
        bool any = false;
        for (bool found = z.FindFirst(m, f); found; found = z.FindNext(f)) {
            any = true;
            const TDirItem& it = *dir.GetItemPtr(f.Handle.ItemNo);
            const uint32_t ext = it.CentralDir.externalAttr;  // copies: the record is packed
            const uint32_t in = it.CentralDir.internalAttr;
            targets.emplace(f.Handle.ItemNo, std::make_pair(ext, in));
        }
        if (!any)
            throw EZAException(31, std::vector<TZAFormatArg>{m});
    }
    for (auto& [index, values] : targets) {
        auto& [ext, in] = values;
        for (const TAttrChange& c : changes) {
            switch (c.kind) {
            case TAttrChange::Set: ext |= c.value; break;
            case TAttrChange::Clear: ext &= ~c.value; break;
            case TAttrChange::Whole: ext = c.value; break;
            case TAttrChange::Internal: in = c.value; break;
            }
        }
    }
    // Each entry is addressed by its exact stored name, so that one entry's values do
    // not reach another entry of the same last name in another folder.
    z.Options().Recurse = false;
    z.BeginUpdate();
    try {
        for (const auto& [index, values] : targets) {
            const std::string name = dir.GetItemPtr(index)->Name;
            z.ChangeFilesAttr(name, values.first);
            z.ChangeFilesIntAttr(name, values.second);
        }
    } catch (...) {
        z.CancelUpdate();
        throw;
    }
    z.EndUpdate();
    std::vector<std::string> lines;
    for (const auto& [index, values] : targets) {
        const TDirItem& it = *dir.GetItemPtr(index);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08" PRIx32 "\t%04x\t", uint32_t{it.CentralDir.externalAttr},
                      unsigned{it.CentralDir.internalAttr});
        lines.push_back(std::string("attr\t") + buf + Escaped(it.Name) + "\n");
    }
    z.CloseArchive();
    for (const std::string& l : lines)
        orvane::tooltext::Out(l);
    return 0;
}

int Repair(const TMaintArgs& a)
{
    const std::string& damaged = a.rest[0];
    RequireReadableFile(damaged, 12);
    std::vector<TZABaseArchiver::TZARepairItem> report;
    const bool toStandardOutput = zipcli::WriteWholeFile(a.rest[1], [&](const std::string& out) {
        auto attempt = [&](bool product) {
            TZipArchiver z;
            z.SetFileName(damaged);
            z.SetORVANEFormat(product);
            z.SetPassword(a.password);
            z.RepairArchive(out);
            return z.RepairReport();
        };
        if (a.product) {
            report = attempt(true);
        } else {
            try {
                report = attempt(false);
            } catch (const EZAException& e) {
                if (e.NativeError != 35)  // no ZIP record anywhere: perhaps the product variant
                    throw;
                report = attempt(true);
            }
        }
    });
    // With the archive on standard output the report goes to standard error.
    bool allRecovered = true;
    for (const auto& r : report) {
        std::string line;
        if (r.Note) {
            line = "note\t" + Escaped(r.Message) + "\n";
        } else if (r.Recovered) {
            line = "recovered\t" + Escaped(r.FileName) + "\n";
        } else {
            allRecovered = false;
            line = "lost\t" + Escaped(r.FileName) + "\t" + std::to_string(r.NativeError) + "\n";
        }
        if (toStandardOutput)
            std::fputs(line.c_str(), stderr);
        else
            orvane::tooltext::Out(line);
    }
    return allRecovered ? 0 : 3;
}

int Sfx(const TMaintArgs& a)
{
    const bool toStandardOutput = zipcli::WriteWholeFile(a.rest[2], [&](const std::string& out) {
        TZipArchiver z;
        z.SetSFXStub(a.rest[1]);
        OpenExisting(z, a.rest[0], a.product, kFileModeReadOnlyShared);
        z.MakeSFX(out);
        z.CloseArchive();
    });
    if (!toStandardOutput)
        orvane::tooltext::Out(orvane::zipcli::EntryLine("sfx", a.rest[2]));
    return 0;
}

}  // namespace

bool IsZipMaintCommand(const std::string& Command)
{
    for (const char* c : {"rename", "comment", "attr", "repair", "sfx"})
        if (Command == c)
            return true;
    return false;
}

int RunZipMaintCommand(const orvane::TToolArgs& Args)
{
    const std::string& cmd = Args.Command;
    TMaintArgs a;
    a.product = Args.Has("--product");
    a.password = zipcli::PasswordOf(Args);
    a.rest = Args.Arguments;
    a.beforeEndOfOptions = Args.BeforeEndOfOptions;
    try {
        if (cmd == "rename")
            return Rename(a);
        if (cmd == "comment")
            return Comment(a);
        if (cmd == "attr")
            return Attr(a);
        if (cmd == "repair")
            return Repair(a);
        return Sfx(a);
    } catch (const EZAException& e) {
        // A mask of attr or comment that finds nothing: nothing changed, as with the batches.
        const int rc = PrintFailure(e);
        return e.NativeError == 31 && (cmd == "attr" || cmd == "comment") ? orvane::zipcli::kNothingMatched : rc;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}
