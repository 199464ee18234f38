// The Windows build (scripts/build-windows.sh) beside this Linux build, its programs run under
// Wine: the same plug-in in what a host sees, in the state it saves and in the audio it passes;
// streaming to a Linux instance through tonvia-server and back, bit-exact, in clear text and
// over TLS with only Windows' certificate store to trust; its window drawn; its installer
// installing and uninstalling silently.

#include "ProjectState.h"
#include "WindowDriving.h"
#include "support/AccountClient.h"
#include "support/AccountTestServer.h"
#include "support/Files.h"
#include "support/HostOutput.h"
#include "support/TestCertificates.h"
#include "support/TestServer.h"
#include "support/Wait.h"
#include "support/WineSession.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

namespace
{
namespace fs = std::filesystem;
using testing_support::WineSession;
using testing_support::fileBytes;
using testing_support::hostValues;
using namespace window_driving;

const fs::path windowsBuild = TONVIA_WINDOWS_BUILD;
const fs::path windowsBundle = windowsBuild / "Tonvia.vst3";
const fs::path windowsHost = windowsBuild / "tonvia-host.exe";
const fs::path windowsPrograms = windowsBuild / "tree" / "tests" / "windows";
const fs::path tlsCheck = windowsPrograms / "tonvia-tls-check.exe";
const fs::path linuxHost = TONVIA_HOST_PATH;
const fs::path linuxBundle = TONVIA_BUNDLE_PATH;

// One Wine prefix and display for the whole run: booting one takes a while.
WineSession& wine()
{
    static WineSession session;
    return session;
}

std::string win (const fs::path& path) { return WineSession::windowsPath (path); }

juce::AudioBuffer<float> readWav (const fs::path& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (juce::File (file.string())), true));
    juce::AudioBuffer<float> audio;

    if (reader != nullptr)
    {
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    }

    return audio;
}

// White noise from a fixed seed: no stretch of it repeats, so where a heard stretch came from
// is never in doubt.
juce::AudioBuffer<float> noiseOf (int channels, int samples)
{
    juce::AudioBuffer<float> audio (channels, samples);
    juce::Random random (0x5eed);

    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            audio.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    return audio;
}

// Where `heard` holds `sent`, sample for sample: the runs of at least a block that match a
// stretch of `sent` bit for bit, and how many sounding samples belong to no such run.
struct Match
{
    struct Run
    {
        int heardAt = 0, sentAt = 0, length = 0;
    };

    std::vector<Run> runs;
    int strays = 0;
};

Match match (const juce::AudioBuffer<float>& heard, const juce::AudioBuffer<float>& sent)
{
    const auto bits = [] (float f)
    {
        std::uint32_t b;
        std::memcpy (&b, &f, sizeof b);
        return b;
    };
    std::unordered_multimap<std::uint32_t, int> where;

    for (int i = 0; i < sent.getNumSamples(); ++i)
        where.emplace (bits (sent.getSample (0, i)), i);

    Match m;
    const int channels = std::min (heard.getNumChannels(), sent.getNumChannels());

    for (int j = 0; j < heard.getNumSamples();)
    {
        if (heard.getSample (0, j) == 0.0f && (channels < 2 || heard.getSample (1, j) == 0.0f))
        {
            ++j;
            continue;
        }

        Match::Run best;
        const auto [from, to] = where.equal_range (bits (heard.getSample (0, j)));

        for (auto it = from; it != to; ++it)
        {
            int length = 0;

            while (j + length < heard.getNumSamples() && it->second + length < sent.getNumSamples() && [&]
            {
                for (int c = 0; c < channels; ++c)
                    if (bits (heard.getSample (c, j + length)) != bits (sent.getSample (c, it->second + length)))
                        return false;
                return true;
            }())
                ++length;

            if (length > best.length)
                best = { j, it->second, length };
        }

        if (best.length >= blockSize)
        {
            m.runs.push_back (best);
            j += best.length;
        }
        else
        {
            ++m.strays;
            ++j;
        }
    }

    return m;
}

std::string describe (const Match& m)
{
    std::ostringstream text;
    text << m.runs.size() << " stretches (";

    for (const auto& run : m.runs)
        text << " heard at " << run.heardAt << " sent at " << run.sentAt << " for " << run.length << ";";

    text << " ), " << m.strays << " stray samples";
    return text.str();
}

// The plug-in's own saved bytes for these settings, as hex.
std::string componentHex (int mode, const juce::String& token, const juce::String& server, int opusKbps = 0)
{
    ProjectState::Values values;
    values.mode = mode;
    values.token = token;
    values.server = server;
    values.opusKbps = opusKbps;
    juce::MemoryBlock component;
    ProjectState::write (values, component);
    return juce::String::toHexString (component.getData(), (int) component.getSize(), 0).toStdString();
}

WineSession::Result runLinuxHost (const std::vector<std::string>& arguments)
{
    std::vector<std::string> command { linuxHost.string() };
    command.insert (command.end(), arguments.begin(), arguments.end());
    return wine().runNative (command);
}

WineSession::Result runWindowsHost (std::vector<std::string> arguments)
{
    arguments.insert (arguments.begin(), windowsHost.string());
    return wine().run (arguments);
}

// The tests' own authority added to the prefix's ROOT store, as a company adds its own.
WineSession::Result trustTheTestAuthorityOnWindows()
{
    return wine().run ({ tlsCheck.string(), "trust", win (testing_support::trustedTestAuthority().certificateFile()) });
}

// A host's saved state for an instance with these settings, as the Linux host saves it.
bool writeHostState (const fs::path& file, int mode, const juce::String& token, const juce::String& server)
{
    const auto saved = runLinuxHost ({ "state", linuxBundle.string(), "--set-component", componentHex (mode, token, server), "--save", file.string() });
    EXPECT_EQ (0, saved.exitCode) << saved.errors;
    return saved.exitCode == 0;
}

class UnderWine : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (wine().ready()) << wine().problem(); }

    fs::path file (const std::string& name) const { return wine().scratch() / name; }
};
} // namespace

//==============================================================================
// The DLLs a binary asks Windows for: only Windows' own, so nothing needs to be installed
// beside the plug-in (a host's folder is where Windows would look for it).
TEST (WindowsBuild, TheBinariesNeedOnlyWindowsOwnLibrariesAndAreStripped)
{
    const std::set<std::string> windowsOwn { "advapi32.dll", "comdlg32.dll", "crypt32.dll", "dxgi.dll",     "gdi32.dll",   "imm32.dll",
                                             "kernel32.dll", "msvcrt.dll",   "ole32.dll",   "oleaut32.dll", "shell32.dll", "shlwapi.dll",
                                             "user32.dll",   "version.dll",  "wininet.dll", "winmm.dll",    "ws2_32.dll",  "wsock32.dll",
                                             "bcrypt.dll",   "rpcrt4.dll",   "uuid.dll",    "mswsock.dll" };

    for (const auto& binary : { windowsBundle / "Contents" / "x86_64-win" / "Tonvia.vst3", windowsHost })
    {
        SCOPED_TRACE (binary.string());
        ASSERT_TRUE (fs::is_regular_file (binary));
        const auto headers = wine().runNative ({ "/usr/bin/x86_64-w64-mingw32-objdump", "-p", "-h", binary.string() });
        ASSERT_EQ (0, headers.exitCode) << headers.errors;

        std::istringstream lines (headers.output);
        std::string line;
        int imports = 0;

        while (std::getline (lines, line))
        {
            if (const auto at = line.find ("DLL Name: "); at != std::string::npos)
            {
                auto name = juce::String (line.substr (at + 10)).trim().toLowerCase().toStdString();
                EXPECT_TRUE (windowsOwn.count (name) == 1) << "needs " << name;
                ++imports;
            }

            EXPECT_EQ (std::string::npos, line.find (".debug_")) << "not stripped: " << line;
        }

        EXPECT_GT (imports, 3);

        if (binary != windowsHost)
            for (const auto* entry : { "GetPluginFactory", "InitDll", "ExitDll" })
                EXPECT_NE (std::string::npos, headers.output.find (entry)) << entry << " is not exported";
    }
}

//==============================================================================
TEST_F (UnderWine, TheHostSeesTheSamePlugInAsOnLinux)
{
    for (const auto* command : { "info", "layouts" })
    {
        SCOPED_TRACE (command);
        const auto onLinux = runLinuxHost ({ command, linuxBundle.string() });
        const auto onWindows = runWindowsHost ({ command, win (windowsBundle) });
        ASSERT_EQ (0, onLinux.exitCode) << onLinux.errors;
        ASSERT_EQ (0, onWindows.exitCode) << onWindows.errors;
        EXPECT_EQ (onLinux.output, onWindows.output);
    }

    const auto info = hostValues (runWindowsHost ({ "info", win (windowsBundle) }).output);
    EXPECT_EQ ("ABCDEF019182FAEB566C6E72546E7661", info.at ("class.0.id"));
    EXPECT_EQ ("Velunor", info.at ("vendor"));
}

// A project saved on one system opens on the other: the same bytes either way.
TEST_F (UnderWine, TheSavedStateIsTheSameBytesAsOnLinux)
{
    const struct
    {
        const char* name;
        int mode;
        const char* token;
        const char* server;
        int opusKbps;
    } cases[] = {
        { "fresh send", 0, "", "", 0 },
        { "receive with a token", 1, "3f9c0a7e51d24b6b9e0c", "", 0 },
        { "send with a server and Opus", 0, "room-token", "https://tonvia.example.org:8443", 128 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto hex = componentHex (c.mode, c.token, c.server, c.opusKbps);

        const auto linuxSaved = file ("linux.state"), windowsSaved = file ("windows.state");
        const auto onLinux = runLinuxHost ({ "state", linuxBundle.string(), "--set-component", hex, "--save", linuxSaved.string() });
        const auto onWindows = runWindowsHost ({ "state", win (windowsBundle), "--set-component", hex, "--save", win (windowsSaved) });
        ASSERT_EQ (0, onLinux.exitCode) << onLinux.errors;
        ASSERT_EQ (0, onWindows.exitCode) << onWindows.errors;
        // The plug-in's bytes, then JUCE's own (the bypass switch) after them.
        EXPECT_EQ (0u, hostValues (onWindows.output).at ("component-state").find (hex));
        EXPECT_EQ (onLinux.output, onWindows.output);
        EXPECT_EQ (fileBytes (linuxSaved), fileBytes (windowsSaved));

        // Saved on Linux, opened on Windows.
        const auto reopened = runWindowsHost ({ "state", win (windowsBundle), "--load", win (linuxSaved) });
        ASSERT_EQ (0, reopened.exitCode) << reopened.errors;
        EXPECT_EQ (hostValues (onLinux.output).at ("component-state"), hostValues (reopened.output).at ("component-state"));
    }
}

// The audio callback through the DLL gives what it gives on Linux, to the bit.
TEST_F (UnderWine, TheAudioIsTheSameAsOnLinux)
{
    const fs::path receiveState = file ("receive.state");
    ASSERT_TRUE (writeHostState (receiveState, 1, "", ""));

    const struct
    {
        const char* name;
        std::vector<std::string> options;
    } cases[] = {
        { "send, stereo", { "--signal", "ramp", "--seconds", "1" } },
        { "send, mono at 44.1 kHz in blocks of 100", { "--signal", "noise", "--channels", "1", "--rate", "44100", "--block", "100" } },
        { "receive, nothing arriving", { "--signal", "sine", "--state", "STATE" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::string> linuxCommand { "process", linuxBundle.string() }, windowsCommand { "process", win (windowsBundle) };

        for (const auto& option : c.options)
        {
            linuxCommand.push_back (option == "STATE" ? receiveState.string() : option);
            windowsCommand.push_back (option == "STATE" ? win (receiveState) : option);
        }

        const auto linuxOut = file ("linux.wav"), windowsOut = file ("windows.wav");
        linuxCommand.insert (linuxCommand.end(), { "--out", linuxOut.string() });
        windowsCommand.insert (windowsCommand.end(), { "--out", win (windowsOut) });

        const auto onLinux = runLinuxHost (linuxCommand);
        const auto onWindows = runWindowsHost (windowsCommand);
        ASSERT_EQ (0, onLinux.exitCode) << onLinux.errors;
        ASSERT_EQ (0, onWindows.exitCode) << onWindows.errors;
        EXPECT_EQ (hostValues (onLinux.output).at ("blocks"), hostValues (onWindows.output).at ("blocks"));
        EXPECT_GT (fileBytes (windowsOut).size(), 1000u);
        EXPECT_EQ (fileBytes (linuxOut), fileBytes (windowsOut));
    }
}

// A host that closes the plug-in while one of its threads still works (an account request, a
// name lookup) must not make that thread return into unloaded code.
TEST_F (UnderWine, AThreadOutlivingItsModuleKeepsItLoadedUntilItEnds)
{
    // A thread returning into unloaded code hangs or crashes the program; it has a minute.
    const auto check = wine().run ({ (windowsPrograms / "tonvia_unload_check.exe").string(), win (windowsPrograms / "libtonvia_unload_probe.dll") }, 60s);
    EXPECT_EQ (0, check.exitCode) << check.output << check.errors;
    EXPECT_NE (std::string::npos, check.output.find ("the thread finished with its module still mapped")) << check.output;
}

// The plug-in's TLS client on Windows trusts what Windows' ROOT store holds and nothing else
// (the test authority's file is not in its environment), and checks the host name.
TEST_F (UnderWine, OnlyWindowsCertificateStoreDecidesWhomTheClientTrusts)
{
    using testing_support::tlsServerOptions;
    using testing_support::trustedTestAuthority;
    using testing_support::unknownTestAuthority;

    testing_support::TestServer known (tlsServerOptions (trustedTestAuthority().issue ("wine-known", { "localhost" }, { "127.0.0.1" })));
    testing_support::TestServer onlyByName (tlsServerOptions (trustedTestAuthority().issue ("wine-by-name", { "localhost" }, {})));
    testing_support::TestServer unknown (tlsServerOptions (unknownTestAuthority().issue ("wine-unknown", { "localhost" }, { "127.0.0.1" })));

    const auto connect = [] (const std::string& url) { return wine().run ({ tlsCheck.string(), "connect", url }); };
    const auto port = [] (const testing_support::TestServer& s) { return std::to_string (s.port()); };

    const auto before = connect ("wss://127.0.0.1:" + port (known) + "/");
    EXPECT_EQ (3, before.exitCode) << before.errors;
    EXPECT_NE (std::string::npos, before.output.find ("certificate was refused")) << before.output;

    const auto added = trustTheTestAuthorityOnWindows();
    ASSERT_EQ (0, added.exitCode) << added.output << added.errors;

    const struct
    {
        std::string url;
        bool opens;
    } cases[] = {
        { "wss://127.0.0.1:" + port (known) + "/", true },
        { "wss://localhost:" + port (known) + "/", true },
        { "wss://localhost:" + port (onlyByName) + "/", true },
        { "wss://127.0.0.1:" + port (onlyByName) + "/", false },   // the certificate does not name the address
        { "wss://127.0.0.1:" + port (unknown) + "/", false },      // an authority Windows does not trust
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        const auto outcome = connect (c.url);
        EXPECT_EQ (c.opens ? 0 : 3, outcome.exitCode) << outcome.output << outcome.errors;
        EXPECT_EQ (c.opens, outcome.output.rfind ("open", 0) == 0) << outcome.output;

        if (! c.opens)
            EXPECT_NE (std::string::npos, outcome.output.find ("certificate was refused")) << outcome.output;
    }
}

//==============================================================================
namespace
{
// A musician on Windows (the plug-in in tonvia-host under Wine, its Connect button clicked)
// and one on Linux (the plug-in in this process, its window driven), one room on a real
// tonvia-server: each way the audio arrives bit for bit.
// A room of one's own, through the account service at `server`.
juce::String selfSessionToken (const testing_support::AccountTestServer& server)
{
    auto client = testing_support::clientFor (server);
    const auto account = client.registerUser ("wine@example.com", "a long enough password");
    const auto session = client.startSession (account.userId);
    EXPECT_TRUE (session.ok) << account.error << " " << session.error;
    return session.roomToken;
}

void streamBothWays (const std::string& serverAddress, const juce::String& roomToken)
{
    const int seconds = 8;
    const fs::path state = wine().scratch() / "stream.state", heardOnWindows = wine().scratch() / "stream.wav";

    for (const bool windowsSends : { true, false })
    {
        SCOPED_TRACE (windowsSends ? "Windows to Linux" : "Linux to Windows");
        DrivenInstance linuxSide;
        linuxSide.processor.apiBaseUrl = serverAddress;
        linuxSide.processor.sessionToken = roomToken;
        linuxSide.processor.setMode (windowsSends ? 1 : 0);
        press (linuxSide.window->connectButton);
        ASSERT_TRUE (tonvia_tools::runMessageLoopUntil ([&] { return linuxSide.window->connectButton.getButtonText() == "Disconnect"; }, 60s))
            << linuxSide.window->statusLabel.getText();

        ASSERT_TRUE (writeHostState (state, windowsSends ? 0 : 1, roomToken, serverAddress));
        const auto connect = linuxSide.window->connectButton.getBounds().getCentre();   // the same window on Windows
        auto windows = wine().start ({ windowsHost.string(), "process", win (windowsBundle), "--state", win (state), "--signal", "noise", "--seconds",
                                       std::to_string (seconds), "--click", std::to_string (connect.x) + "," + std::to_string (connect.y), "--out",
                                       win (heardOnWindows) });

        // Linux's audio callbacks in real time while Windows plays, and a while after. They keep
        // a sound card's clock: after this busy process is held up they catch up, rather than
        // leave the stream short.
        const auto sent = noiseOf (2, 48000 * 30);
        const auto period = std::chrono::microseconds (1'000'000 * blockSize / 48000);
        juce::AudioBuffer<float> heardOnLinux (2, 0);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> windowsEnded;

        for (int block = 0; block < sent.getNumSamples() / blockSize; ++block)
        {
            if (! windowsEnded && windows->hasEnded())
                windowsEnded = std::chrono::steady_clock::now();

            if (windowsEnded && std::chrono::steady_clock::now() - *windowsEnded > 1s)
                break;

            next += period;
            tonvia_tools::runMessageLoopUntil ([&] { return std::chrono::steady_clock::now() >= next; }, 1s);

            if (! windowsSends)
            {
                sendBlock (linuxSide, sent, block, midi);
                continue;
            }

            juce::AudioBuffer<float> out (2, blockSize);
            const auto before = linuxSide.blocksOfStreamPlayed();
            linuxSide.processor.processBlock (out, midi);

            if (linuxSide.blocksOfStreamPlayed() != before)
            {
                const int at = heardOnLinux.getNumSamples();
                heardOnLinux.setSize (2, at + blockSize, true);

                for (int c = 0; c < 2; ++c)
                    heardOnLinux.copyFrom (c, at, out, c, 0, blockSize);
            }
        }

        const auto ran = windows->wait();
        ASSERT_EQ (0, ran.exitCode) << ran.output << ran.errors;
        const auto windowsAudio = readWav (heardOnWindows);
        ASSERT_EQ (seconds * 48000, windowsAudio.getNumSamples());

        // Windows played its noise through (send mode passes the track's audio on) and Linux heard
        // it; or Linux sent its noise and Windows played it. What was heard is what was sent, bit
        // for bit, in order, with a fade into and out of it. On these two shared cores a dropout
        // is possible (a fade out, silence, a fade in, the stream going on from where it has got
        // to): that is the playout's answer to audio arriving late, and is allowed once.
        const auto found = windowsSends ? match (heardOnLinux, windowsAudio) : match (windowsAudio, sent);
        const int heard = windowsSends ? heardOnLinux.getNumSamples() : windowsAudio.getNumSamples();
        ASSERT_FALSE (found.runs.empty()) << "nothing heard of what was sent in " << heard << " samples";
        const auto figures = hostValues (ran.output);
        std::cout << "[ stream   ] " << (windowsSends ? "Windows to Linux: " : "Linux to Windows: ") << describe (found)
                  << "; Windows' callback per block: median " << figures.at ("process-block-median-ns") << " ns, p99 " << figures.at ("process-block-p99-ns")
                  << " ns, copy " << figures.at ("copy-block-median-ns") << " ns\n";
        EXPECT_LE (found.runs.size(), 2u) << describe (found);
        EXPECT_LE (found.strays, 2 * blockSize * (int) found.runs.size()) << describe (found);
        int total = 0;

        for (size_t i = 0; i < found.runs.size(); ++i)
        {
            total += found.runs[i].length;

            if (i > 0)
                EXPECT_GT (found.runs[i].sentAt, found.runs[i - 1].sentAt + found.runs[i - 1].length - 1) << "out of order: " << describe (found);
        }

        EXPECT_GE (total, 2 * 48000) << "too little arrived: " << describe (found);
    }
}
} // namespace

TEST_F (UnderWine, StreamsToLinuxAndBackBitExact)
{
    testing_support::AccountTestServer server;
    streamBothWays (server.httpUrl(), selfSessionToken (server));
}

TEST_F (UnderWine, StreamsToLinuxAndBackBitExactOverTls)
{
    const auto certificate = testing_support::trustedTestAuthority().issue ("wine-stream", { "localhost" }, { "127.0.0.1" });
    // The room is made through a clear-text node of the same service (this process's own HTTP
    // client does not read the test authority), and streamed through the TLS one.
    testing_support::AccountTestServer plain;
    const auto token = selfSessionToken (plain);
    testing_support::AccountTestServer server (plain.database, {}, std::chrono::minutes (10), testing_support::tlsServerOptions (certificate));

    const auto added = trustTheTestAuthorityOnWindows();
    ASSERT_EQ (0, added.exitCode) << added.errors;
    streamBothWays ("https://127.0.0.1:" + std::to_string (server.port()), token);
}

//==============================================================================
// The window as Windows draws it (Wine's GDI, under Xvfb): its size, and not blank.
TEST_F (UnderWine, TheEditorOpensAndIsDrawn)
{
    const auto picture = file ("editor.png");
    const auto opened = runWindowsHost ({ "editor", win (windowsBundle), "--picture", win (picture) });
    ASSERT_EQ (0, opened.exitCode) << opened.errors;
    EXPECT_EQ ("420x560", hostValues (opened.output).at ("editor-size"));

    const auto image = juce::ImageFileFormat::loadFrom (juce::File (picture.string()));
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (420, image.getWidth());
    EXPECT_EQ (560, image.getHeight());

    // Drawn: many colours (text, fields, buttons), not one flat fill.
    std::set<juce::uint32> colours;

    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB());

    EXPECT_GT (colours.size(), 50u);

    if (const auto* keep = std::getenv ("TONVIA_WINDOWS_PICTURE"))
        fs::copy_file (picture, keep, fs::copy_options::overwrite_existing);
}

// The installer, run silently as an administrator's script would: the bundle lands where hosts
// look, a host finds the plug-in there, and the registered uninstaller takes it all away.
TEST_F (UnderWine, TheInstallerInstallsAndUninstallsSilently)
{
    const auto installed = wine().driveC() / "Program Files" / "Common Files" / "VST3" / "Tonvia.vst3";
    const auto uninstaller = wine().driveC() / "Program Files" / "Tonvia" / "Uninstall.exe";
    const auto key = std::string ("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tonvia");

    const auto setup = wine().run ({ (windowsBuild / "TonviaSetup.exe").string(), "/S" });
    ASSERT_EQ (0, setup.exitCode) << setup.errors;
    EXPECT_TRUE (fs::is_regular_file (installed / "Contents" / "x86_64-win" / "Tonvia.vst3"));
    EXPECT_EQ (fileBytes (windowsBundle / "Contents" / "x86_64-win" / "Tonvia.vst3"), fileBytes (installed / "Contents" / "x86_64-win" / "Tonvia.vst3"));
    ASSERT_TRUE (fs::is_regular_file (uninstaller));

    const auto registered = wine().run ({ "reg", "query", key, "/v", "QuietUninstallString" });
    EXPECT_EQ (0, registered.exitCode) << registered.errors;
    EXPECT_NE (std::string::npos, registered.output.find ("Uninstall.exe\" /S")) << registered.output;

    const auto found = runWindowsHost ({ "info", "C:/Program Files/Common Files/VST3/Tonvia.vst3" });
    ASSERT_EQ (0, found.exitCode) << found.errors;
    EXPECT_EQ ("Tonvia", hostValues (found.output).at ("name"));

    // As Windows' list of apps runs it; it copies itself away to run from there and returns at once.
    const auto removing = wine().run ({ uninstaller.string(), "/S" });
    EXPECT_EQ (0, removing.exitCode) << removing.errors;
    EXPECT_TRUE (testing_support::waitUntil ([&] { return ! fs::exists (installed) && ! fs::exists (uninstaller); }, 60s))
        << "still there: " << fs::exists (installed) << " " << fs::exists (uninstaller);
    EXPECT_NE (0, wine().run ({ "reg", "query", key }).exitCode) << "the uninstaller is still registered";
}
