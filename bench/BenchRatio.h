#pragma once
// The one line every bench prints per measured work, in the same form everywhere, so that
// the runs of different days and machines can be set side by side (grep ": ours "):
//
//   <work>: ours X s, peer Y s, ratio Z× (target ≤ T×)
//
// The ratio is ours / peer: below 1 ours was faster. Benches that pair their runs pass the
// median of the paired ratios; otherwise it is X / Y. Header only, like BenchProcess.h.

#include "BenchProcess.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane::bench {

// Prints the line; true when the target is met (or there is none: Target <= 0).
inline bool PrintRatio(const std::string& Work, double Ours, double Peer, double Target, double Ratio = NAN)
{
    if (std::isnan(Ratio))
        Ratio = Peer > 0 ? Ours / Peer : NAN;
    const bool met = Target <= 0 || Ratio <= Target;
    if (Target > 0)
        std::printf("%s: ours %.4g s, peer %.4g s, ratio %.3f\u00D7 (target \u2264 %g\u00D7)%s\n", Work.c_str(), Ours, Peer,
                    Ratio, Target, met ? "" : " MISSED");
    else
        std::printf("%s: ours %.4g s, peer %.4g s, ratio %.3f\u00D7 (no target)\n", Work.c_str(), Ours, Peer, Ratio);
    std::fflush(stdout);
    return met;
}

// Paired whole-process runs: the line above on the medians of wall time (the ratio the
// median of the pairs'), then their CPU time and peak memory indented below it.
inline bool ReportPaired(const std::string& Work, const std::vector<TFigure>& Ours, const std::vector<TFigure>& Peer,
                         double Target)
{
    const TFigure a = MedianOf(Ours), b = MedianOf(Peer);
    const bool met = PrintRatio(Work, a.wall, b.wall, Target, MedianRatio(Ours, Peer, [](const TFigure& f) { return f.wall; }));
    std::printf("    cpu ours %.3f s, peer %.3f s; peak ours %.1f MiB, peer %.1f MiB%s\n", a.cpu, b.cpu, a.peakKiB / 1024.0,
                b.peakKiB / 1024.0, a.ok && b.ok ? "" : a.ok ? "; the peer FAILED" : "; ours FAILED");
    return met && a.ok && b.ok;
}

}  // namespace orvane::bench
