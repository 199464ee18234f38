#pragma once

// The Windows build's programs run under Wine, in a private prefix (made fresh, booted once)
// with a private X display (Xvfb, for the windows JUCE makes even when none is shown). The
// programs see this process's environment without the test authority's SSL_CERT_FILE and
// SSL_CERT_DIR, so what they trust is what the prefix's certificate store holds.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support
{
class WineSession
{
public:
    WineSession();
    ~WineSession();

    WineSession (const WineSession&) = delete;
    WineSession& operator= (const WineSession&) = delete;

    // False, with problem() saying why, when Xvfb or the prefix could not be made.
    bool ready() const noexcept { return problemText.empty(); }
    const std::string& problem() const noexcept { return problemText; }

    struct Result
    {
        int exitCode = -1;   // -1: it did not end by itself in time and was killed
        std::string output, errors;
    };

    // A program of the Windows build running in the background.
    class Program
    {
    public:
        Program (pid_t pidIn, std::filesystem::path outputIn, std::filesystem::path errorsIn);
        ~Program();

        bool hasEnded();
        Result wait (std::chrono::seconds timeout = std::chrono::seconds (180));

    private:
        pid_t pid;
        int status = -1;
        bool ended = false;
        std::filesystem::path outputFile, errorsFile;
    };

    // Starts `command` (a Linux path to an .exe, then its arguments) under Wine.
    std::unique_ptr<Program> start (const std::vector<std::string>& command);

    // Runs it to the end.
    Result run (const std::vector<std::string>& command, std::chrono::seconds timeout = std::chrono::seconds (180));

    // Runs a Linux program (the session's own tools, the Linux build's) to the end, the same way.
    Result runNative (const std::vector<std::string>& command, std::chrono::seconds timeout = std::chrono::seconds (180));

    // Where Windows programs see a Linux path (Wine's Z: drive is the root).
    static std::string windowsPath (const std::filesystem::path& linuxPath);

    // The prefix's C: drive, as a Linux folder.
    std::filesystem::path driveC() const { return folder / "prefix" / "drive_c"; }

    // A private folder for the test's files.
    std::filesystem::path scratch() const { return folder / "files"; }

private:
    std::filesystem::path folder;
    std::vector<std::string> environment;
    pid_t display = -1;
    int runs = 0;
    std::string problemText;

    std::unique_ptr<Program> spawn (std::vector<std::string> command, bool throughWine);
};
} // namespace testing_support
