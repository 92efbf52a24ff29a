#pragma once
// Whole-process measuring for the benchmarks: a program run without a shell, its wall
// time, the CPU time it used (user and system, its threads and children included) and
// its peak resident memory, so that two tools are compared on the same terms. Header
// only: every bench_*.cpp is a program of its own.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ToolText.h"

namespace orvane::bench {

struct TFigure {
    double wall = 0;     // seconds
    double cpu = 0;      // seconds, user + system
    long peakKiB = 0;    // largest resident set
    bool ok = true;      // exited with 0
};

inline double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Seconds between two readings of the steady clock, for the benches that time work inside
// their own process.
inline double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// "0-2,5" as a CPU set; false when the text is no such list.
inline bool ParseCpuList(const std::string& text, cpu_set_t& set)
{
    CPU_ZERO(&set);
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find(',', b);
        if (e == std::string::npos)
            e = text.size();
        const std::string part = text.substr(b, e - b);
        const size_t dash = part.find('-');
        char* end = nullptr;
        const long lo = std::strtol(part.c_str(), &end, 10);
        long hi = lo;
        if (dash != std::string::npos)
            hi = std::strtol(part.c_str() + dash + 1, &end, 10);
        if (part.empty() || *end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE)
            return false;
        for (long c = lo; c <= hi; ++c)
            CPU_SET(static_cast<int>(c), &set);
        b = e + 1;
    }
    return CPU_COUNT(&set) > 0;
}

// Runs `argv` with `env` added to the environment, its output thrown away, on the CPUs
// of `cpus` when given.
inline TFigure Measure(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       const cpu_set_t* cpus = nullptr)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (cpus)
            sched_setaffinity(0, sizeof *cpus, cpus);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    TFigure f;
    if (pid < 0) {
        f.ok = false;
        return f;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    f.peakKiB = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians of every figure of a series of runs; ok only when every run was.
inline TFigure MedianOf(const std::vector<TFigure>& runs)
{
    std::vector<double> wall, cpu, peak;
    TFigure m;
    for (const TFigure& f : runs) {
        wall.push_back(f.wall);
        cpu.push_back(f.cpu);
        peak.push_back(static_cast<double>(f.peakKiB));
        m.ok = m.ok && f.ok;
    }
    m.wall = Median(wall);
    m.cpu = Median(cpu);
    m.peakKiB = static_cast<long>(Median(peak));
    return m;
}

// The median over pairs of a / b of one figure.
template <typename Get>
double MedianRatio(const std::vector<TFigure>& a, const std::vector<TFigure>& b, Get get)
{
    std::vector<double> r;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (get(b[k]) > 0)
            r.push_back(get(a[k]) / get(b[k]));
    return Median(r);
}

inline std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a shell command prints on its standard output.
inline std::string Capture(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A benchmark's command line: --help (or -h) prints Usage, --version the version, both
// giving 0. With MaxArguments 0 or more, an option the benchmark does not take or more
// arguments than that are a usage error (2). Nothing when the benchmark is to run.
inline std::optional<int> BenchArguments(int argc, char** argv, const char* Usage, int MaxArguments)
{
    const std::string name = std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1);
    if (const auto rc = tooltext::AnswerHelpOrVersion(argc, argv, name, Usage))
        return rc;
    if (MaxArguments < 0)
        return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-' && (a[1] < '0' || a[1] > '9'))
            return tooltext::UsageError(name, "unknown option " + a);
    }
    if (argc - 1 > MaxArguments)
        return tooltext::UsageError(name, "too many arguments");
    return std::nullopt;
}

}  // namespace orvane::bench
