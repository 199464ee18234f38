#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench
{
// A process's CPU seconds so far (user and system), from /proc; 0 without one.
inline double processCpuSeconds (pid_t pid)
{
    if (pid <= 0)
        return 0;

    std::FILE* file = std::fopen (("/proc/" + std::to_string (pid) + "/stat").c_str(), "r");

    if (file == nullptr)
        return 0;

    char text[1024] = {};
    const auto n = std::fread (text, 1, sizeof (text) - 1, file);
    std::fclose (file);
    text[n] = '\0';

    // After the command's closing parenthesis: state is field 3, utime and stime fields 14 and 15.
    const char* p = std::strrchr (text, ')');
    unsigned long long utime = 0, stime = 0;

    if (p == nullptr || std::sscanf (p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;

    return (double) (utime + stime) / (double) sysconf (_SC_CLK_TCK);
}
} // namespace bench
