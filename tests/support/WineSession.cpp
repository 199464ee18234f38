/*
 * Sets up a throwaway Wine environment: a temporary folder, an Xvfb display, a filtered copy of
 * the environment, one lasting wineserver and an initialised prefix. Each setup failure is stored
 * in problemText and ends the constructor early instead of throwing. Programs start through
 * posix_spawn with stdin on /dev/null and stdout and stderr in numbered files. Program polls
 * waitpid, kills at its timeout and then reads those files. The destructor stops the wineserver
 * and Xvfb, then deletes the folder unless TONVIA_KEEP_WINE_PREFIX is set.
 */
#include "support/WineSession.h"

#include "support/Files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

// The process environment, filtered into `environment` and passed to Xvfb as it is.
extern char** environ;

namespace testing_support
{
namespace
{
bool startsWith (const std::string& text, const std::string& start) { return text.compare (0, start.size(), start) == 0; }
} // namespace

WineSession::WineSession()
{
    // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the name of the folder it
    // made.
    char pattern[] = "/tmp/tonvia-wine-XXXXXX";

    if (mkdtemp (pattern) == nullptr)
    {
        problemText = "cannot make a folder for the Wine prefix";
        return;
    }

    folder = pattern;
    std::filesystem::create_directories (scratch());

    // Xvfb picks a free display itself and writes its number to the pipe.
    int numbers[2];

    if (pipe (numbers) != 0)
    {
        problemText = "cannot make a pipe for Xvfb";
        return;
    }

    const auto fd = std::to_string (numbers[1]);
    std::vector<std::string> xvfb { "/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp" };
    std::vector<char*> argv;

    for (auto& word : xvfb)
        argv.push_back (word.data());

    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The child closes the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose (&actions, numbers[0]);
    // Xvfb's stderr goes to xvfb.log, which becomes the problem text if no display number comes
    // back.
    posix_spawn_file_actions_addopen (&actions, 2, (folder / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool spawned = posix_spawn (&display, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    // The parent closes its write end, so the read below sees end of file if Xvfb exits without
    // writing, instead of blocking.
    close (numbers[1]);

    std::string number;
    char c = 0;

    // Reads one byte at a time up to the newline: "99\n" gives "99", and later DISPLAY=:99.
    while (spawned && read (numbers[0], &c, 1) == 1 && c != '\n')
        number += c;

    close (numbers[0]);

    if (! spawned || number.empty())
    {
        problemText = "Xvfb did not start: " + fileBytes (folder / "xvfb.log");
        return;
    }

    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);

        // Inherited DISPLAY, WINE* and SSL_CERT_* entries are dropped, so only the session's own
        // values below reach Wine programs.
        if (! startsWith (entry, "SSL_CERT_FILE=") && ! startsWith (entry, "SSL_CERT_DIR=") && ! startsWith (entry, "DISPLAY=") && ! startsWith (entry, "WINE"))
            environment.push_back (entry);
    }

    environment.push_back ("DISPLAY=:" + number);
    environment.push_back ("WINEPREFIX=" + (folder / "prefix").string());
    environment.push_back ("WINEARCH=win64");
    environment.push_back ("WINEDEBUG=-all");
    // No Mono or Gecko installers (nothing here needs .NET or a browser engine), no menu entries.
    environment.push_back ("WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=");

    // One wineserver for the whole session, instead of one started and stopped per program.
    runNative ({ "/usr/bin/wineserver", "-p" }, std::chrono::seconds (60));
    // Runs through wine and may take up to 300 seconds to build the prefix.
    const auto boot = run ({ "wineboot", "-i" }, std::chrono::seconds (300));

    if (boot.exitCode != 0)
        problemText = "wineboot failed: " + boot.errors;
}

WineSession::~WineSession()
{
    // The environment is filled only once Xvfb has started, which is also the only case in which a
    // wineserver was started.
    if (! environment.empty())
        runNative ({ "/usr/bin/wineserver", "-k" }, std::chrono::seconds (60));

    if (display > 0)
    {
        kill (display, SIGTERM);
        waitpid (display, nullptr, 0);
    }

    // Set TONVIA_KEEP_WINE_PREFIX to keep the folder and its logs for inspection.
    if (! folder.empty() && std::getenv ("TONVIA_KEEP_WINE_PREFIX") == nullptr)
    {
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }
}

// Relies on Wine's Z: drive standing for the Linux root: /tmp/a.wav becomes Z:/tmp/a.wav.
std::string WineSession::windowsPath (const std::filesystem::path& linuxPath) { return "Z:" + std::filesystem::absolute (linuxPath).string(); }

std::unique_ptr<WineSession::Program> WineSession::spawn (std::vector<std::string> words, bool throughWine)
{
    if (throughWine)
        words.insert (words.begin(), "/usr/bin/wine");

    std::vector<char*> argv, envp;

    for (auto& word : words)
        argv.push_back (word.data());

    argv.push_back (nullptr);
    // argv and envp need non-const char pointers into strings that stay alive until posix_spawn
    // returns.
    auto environmentCopy = environment;

    for (auto& entry : environmentCopy)
        envp.push_back (entry.data());

    envp.push_back (nullptr);

    // The run counter gives each program its own run-N.out and run-N.err.
    const auto stem = (folder / ("run-" + std::to_string (++runs))).string();
    const auto output = stem + ".out", errors = stem + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;

    // A failed spawn leaves pid at -1, and hasEnded() then reports the program as ended at once.
    if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;

    posix_spawn_file_actions_destroy (&actions);
    return std::make_unique<Program> (pid, output, errors);
}

std::unique_ptr<WineSession::Program> WineSession::start (const std::vector<std::string>& command) { return spawn (command, true); }

WineSession::Result WineSession::run (const std::vector<std::string>& command, std::chrono::seconds timeout) { return start (command)->wait (timeout); }

WineSession::Result WineSession::runNative (const std::vector<std::string>& command, std::chrono::seconds timeout)
{
    return spawn (command, false)->wait (timeout);
}

WineSession::Program::Program (pid_t pidIn, std::filesystem::path outputIn, std::filesystem::path errorsIn)
    : pid (pidIn), outputFile (std::move (outputIn)), errorsFile (std::move (errorsIn))
{}

// A zero-second wait: a program still running at destruction is killed and reaped.
WineSession::Program::~Program() { wait (std::chrono::seconds (0)); }

bool WineSession::Program::hasEnded()
{
    // WNOHANG only polls. The status is kept for wait(), and reaping happens once, since `ended`
    // blocks another call.
    if (! ended && pid > 0 && waitpid (pid, &status, WNOHANG) == pid)
        ended = true;

    return ended || pid <= 0;
}

WineSession::Result WineSession::Program::wait (std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // Checks every 20 ms until the program ends or the deadline passes.
    while (! hasEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    Result result;

    if (! hasEnded())
    {
        // Reaped after SIGKILL so that no zombie is left behind.
        kill (pid, SIGKILL);
        waitpid (pid, &status, 0);
        ended = true;
        result.exitCode = -1;
    }
    else if (pid > 0 && WIFEXITED (status) && result.exitCode == -1)
    {
        result.exitCode = WEXITSTATUS (status);
    }

    // The files are skipped only when the timeout is zero and the exit code is -1, as for a
    // program killed by the destructor.
    if (timeout.count() > 0 || result.exitCode != -1)
    {
        result.output = fileBytes (outputFile);
        result.errors = fileBytes (errorsFile);
    }

    return result;
}
} // namespace testing_support
