#pragma once

#include <map>
#include <sstream>
#include <string>

namespace testing_support
{
// What tonvia-host printed, one "name: value" a line, by name.
inline std::map<std::string, std::string> hostValues (const std::string& output)
{
    std::map<std::string, std::string> values;
    std::istringstream lines (output);
    std::string line;

    while (std::getline (lines, line))
        if (const auto colon = line.find (": "); colon != std::string::npos)
            values[line.substr (0, colon)] = line.substr (colon + 2);

    return values;
}
} // namespace testing_support
