/*
 * Gives tests a throwaway PostgreSQL. The constructor finds the installed server programs, makes a
 * temporary cluster with initdb, and starts it on a free loopback port, retrying with new ports.
 * Every program runs through run, which forks, sends its output to a log, drops to the postgres
 * user when running as root, and throws with the logs on failure. Databases are made with one
 * CREATE DATABASE each on the shared server, and freshAccountDatabase chooses between that and a
 * new SQLite file path.
 */
#include "support/PostgresServer.h"

#include "accounts/Database.h"
#include "support/Files.h"
#include "support/Loopback.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support
{
namespace
{
// The newest PostgreSQL that Debian's packages installed.
std::string findBinaries()
{
    std::string best;

    for (const auto& entry : std::filesystem::directory_iterator ("/usr/lib/postgresql"))
        if (std::filesystem::exists (entry.path() / "bin" / "initdb") && entry.path().string() > best)
            best = entry.path().string();

    if (best.empty())
        throw std::runtime_error ("PostgreSQL's server programs are not installed (scripts/setup.sh installs them)");

    return best + "/bin/";
}
} // namespace

PostgresServer::PostgresServer() : binaries (findBinaries())
{
    char pattern[] = "/tmp/tonvia-postgres-XXXXXX";

    if (mkdtemp (pattern) == nullptr)
        throw std::runtime_error ("cannot make a directory for PostgreSQL");

    directory = pattern;

    if (geteuid() == 0)
    {
        const auto* user = getpwnam ("postgres");

        if (user == nullptr || chown (directory.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error ("running as root, PostgreSQL needs the system user \"postgres\"");
    }

    // Trust authentication and the superuser tonvia let url connect with no password.
    run ({ binaries + "initdb", "-D", directory + "/data", "-U", "tonvia", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions" });

    // A port found free can be taken before the server binds it; try a few.
    for (int attempt = 0; ! running; ++attempt)
    {
        // Each attempt takes a new port. Five failures in a row rethrow the last error, and a
        // success sets running, which ends the loop.
        portNumber = unusedLoopbackPort();

        try
        {
            start();
        }
        catch (const std::exception&)
        {
            if (attempt >= 4)
                throw;
        }
    }
}

PostgresServer::~PostgresServer()
{
    try
    {
        // Immediate mode shuts down without waiting; errors are swallowed because a destructor
        // must not throw.
        if (running)
            run ({ binaries + "pg_ctl", "-D", directory + "/data", "-m", "immediate", "-w", "stop" });
    }
    catch (const std::exception&)
    {}

    std::error_code ignored;
    std::filesystem::remove_all (directory, ignored);
}

void PostgresServer::start()
{
    // Durability is not under test: no fsync, so making databases is quick.
    run ({ binaries + "pg_ctl", "-D", directory + "/data", "-l", directory + "/server.log", "-w", "-t", "30", "-o",
           "-c listen_addresses=127.0.0.1 -p " + std::to_string (portNumber) + " -k " + directory
               + " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200",
           "start" });
    running = true;
}

void PostgresServer::stop()
{
    run ({ binaries + "pg_ctl", "-D", directory + "/data", "-m", "fast", "-w", "stop" });
    running = false;
}

std::string PostgresServer::url (const std::string& database) const { return "postgresql://tonvia@127.0.0.1:" + std::to_string (portNumber) + "/" + database; }

std::string PostgresServer::freshDatabase()
{
    const auto name = "accounts_" + std::to_string (++databases);
    // Connects to the built-in postgres database to make the new one. The name is letters, an
    // underscore and digits, so it needs no quoting.
    tonvia::server::openDatabase (url ("postgres"))->exec ("CREATE DATABASE " + name);
    return url (name);
}

void PostgresServer::run (const std::vector<std::string>& command)
{
    const auto logPath = directory + "/commands.log";
    // Truncated for each command, so a failure's message shows only that command's output.
    const int log = open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto* user = geteuid() == 0 ? getpwnam ("postgres") : nullptr;

    if (log >= 0 && user != nullptr) [[maybe_unused]]
        const auto owned = fchown (log, user->pw_uid, user->pw_gid);

    std::vector<char*> argv;

    for (const auto& part : command)
        argv.push_back (const_cast<char*> (part.c_str()));

    argv.push_back (nullptr);
    const auto pid = fork();

    if (pid == 0)
    {
        dup2 (log, 1);
        dup2 (log, 2);

        // The group is set first because, after giving up root, the process could no longer change
        // it; exit code 126 tells this case apart from a failed execv.
        if (user != nullptr && (setgid (user->pw_gid) != 0 || setuid (user->pw_uid) != 0))
            _exit (126);

        execv (argv[0], argv.data());
        _exit (127);
    }

    int status = 0;
    waitpid (pid, &status, 0);
    close (log);

    // A pid below zero means fork failed; a death by signal or a nonzero exit also throws.
    if (pid < 0 || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        throw std::runtime_error ("PostgreSQL: " + command[0] + " failed:\n" + fileBytes (logPath) + fileBytes (directory + "/server.log"));
}

PostgresServer& PostgresServer::shared()
{
    static PostgresServer server;
    return server;
}

bool testsUsePostgres()
{
    const auto* store = std::getenv ("TONVIA_TEST_STORE");
    return store != nullptr && std::string (store) == "postgresql";
}

std::string freshAccountDatabase()
{
    if (testsUsePostgres())
        return PostgresServer::shared().freshDatabase();

    static int counter = 0;
    const auto dir = std::filesystem::temp_directory_path() / "tonvia_account_tests";
    std::filesystem::create_directories (dir);
    // The process id and a counter keep apart the files of parallel test processes and of each
    // call. A leftover file with the same name is removed so the store starts empty.
    const auto file = dir / ("db-" + std::to_string (::getpid()) + "-" + std::to_string (++counter) + ".db");
    std::filesystem::remove (file);
    return file.string();
}

} // namespace testing_support
