// tonvia-host: loads a .vst3 bundle through JUCE's VST3 hosting, as a DAW does, and reports
// or drives what it finds. Output is "key: value" lines, meant for people and for tests.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "EditorWindow.h"
#include "MessageLoop.h"
#include "Percentile.h"
#include "SignalSource.h"
#include "Vst3ClassList.h"

#include <chrono>
#include <iostream>

#if JUCE_WINDOWS
# include <fcntl.h>
# include <io.h>
#endif

namespace
{
// Returns 2 so a command can return it directly, keeping misuse apart from a failed run (1).
int usage()
{
    std::cerr << "usage:\n"
                 "  tonvia-host info BUNDLE\n"
                 "  tonvia-host layouts BUNDLE\n"
                 "  tonvia-host process BUNDLE (--in IN.wav | --signal sine|ramp|noise [--seconds S])\n"
                 "                      [--rate HZ] [--block N] [--channels 1|2] [--state FILE] --out OUT.wav\n"
                 "                      [--click X,Y] [--picture OUT.png]\n"
                 "  tonvia-host state BUNDLE [--load FILE | --set-component HEX] [--save FILE]\n"
                 "  tonvia-host editor BUNDLE [--state FILE] [--picture OUT.png]\n"
                 "--click opens the editor and clicks there before the audio starts, which then runs in\n"
                 "real time; --click and --picture need Windows.\n";
    return 2;
}

void line (const juce::String& key, const juce::String& value) { std::cout << key << ": " << value << "\n"; }

struct Options
{
    juce::StringPairArray values;

    // Arguments after the command and bundle are paired strictly by position as flag and value; a
    // trailing flag without a value is dropped, and a repeated flag keeps its last value.
    Options (const juce::StringArray& args, int first)
    {
        for (int i = first; i + 1 < args.size(); i += 2)
            values.set (args[i], args[i + 1]);
    }

    juce::String get (const juce::String& key, const juce::String& fallback = {}) const { return values.containsKey (key) ? values[key] : fallback; }

    bool has (const juce::String& key) const { return values.containsKey (key); }
};

struct LoadedPlugin
{
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

// Errors go to stderr. On success `plugin` holds a live instance created at the given rate and
// block size.
bool load (const juce::File& bundle, double rate, int block, LoadedPlugin& plugin)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
#if JUCE_WINDOWS
    // JUCE's Windows hosting takes the module inside the bundle, not the bundle's folder.
    format.findAllTypesForFile (types, vst3ModuleInside (bundle).getFullPathName());
#else
    format.findAllTypesForFile (types, bundle.getFullPathName());
#endif

    if (types.isEmpty())
    {
        std::cerr << "tonvia-host: no VST3 plug-in found in " << bundle.getFullPathName() << "\n";
        return false;
    }

    // When the module publishes several plug-in types, only the first is used.
    plugin.description = *types[0];
    juce::String error;
    plugin.instance = format.createInstanceFromDescription (plugin.description, rate, block, error);

    if (plugin.instance == nullptr)
    {
        std::cerr << "tonvia-host: could not create the plug-in: " << error << "\n";
        return false;
    }

    return true;
}

// `bus` must not be null; callers pass only indices below getBusCount.
juce::String describeBus (juce::AudioProcessor::Bus* bus)
{
    return "\"" + bus->getName() + "\" default " + bus->getDefaultLayout().getDescription() + ", current " + bus->getCurrentLayout().getDescription()
        + (bus->isEnabled() ? ", enabled" : ", disabled");
}

// One input bus and one output bus, used both to query and to set a layout.
juce::AudioProcessor::BusesLayout makeLayout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return layout;
}

//==============================================================================
int info (const juce::File& bundle)
{
    // The factory is read raw first, and the plug-in is then loaded through JUCE's hosting. The
    // report shows what the module itself declares alongside what JUCE makes of it. A failed raw
    // read ends the command before anything is loaded.
    Vst3FactoryInfo factory;
    const auto scan = readVst3Factory (bundle, factory);

    if (scan.failed())
    {
        std::cerr << "tonvia-host: " << scan.getErrorMessage() << "\n";
        return 1;
    }

    line ("factory.vendor", factory.vendor);
    line ("factory.url", factory.url);
    line ("factory.email", factory.email);
    line ("factory.flags", juce::String (factory.flags));
    line ("classes", juce::String ((int) factory.classes.size()));

    for (size_t i = 0; i < factory.classes.size(); ++i)
    {
        const auto& c = factory.classes[i];
        // Numbered by factory index, so class.N matches the module's class N.
        const auto prefix = "class." + juce::String ((int) i) + ".";
        line (prefix + "id", c.classId);
        line (prefix + "category", c.category);
        line (prefix + "name", c.name);
        line (prefix + "subcategories", c.subCategories);
        line (prefix + "vendor", c.vendor);
        line (prefix + "version", c.version);
        line (prefix + "sdk", c.sdkVersion);
        line (prefix + "cardinality", juce::String (c.cardinality));
        line (prefix + "flags", juce::String (c.classFlags));
    }

    LoadedPlugin plugin;

    if (! load (bundle, 48000.0, 512, plugin))
        return 1;

    const auto& d = plugin.description;
    auto& p = *plugin.instance;
    line ("name", d.name);
    line ("vendor", d.manufacturerName);
    line ("version", d.version);
    line ("category", d.category);
    line ("format", d.pluginFormatName);
    line ("instrument", d.isInstrument ? "yes" : "no");
    line ("accepts-midi", p.acceptsMidi() ? "yes" : "no");
    line ("produces-midi", p.producesMidi() ? "yes" : "no");
    line ("tail-seconds", juce::String (p.getTailLengthSeconds()));
    line ("latency-samples", juce::String (p.getLatencySamples()));
    line ("has-editor", p.hasEditor() ? "yes" : "no");

    line ("input-buses", juce::String (p.getBusCount (true)));
    for (int i = 0; i < p.getBusCount (true); ++i)
        line ("input-bus." + juce::String (i), describeBus (p.getBus (true, i)));

    line ("output-buses", juce::String (p.getBusCount (false)));
    for (int i = 0; i < p.getBusCount (false); ++i)
        line ("output-bus." + juce::String (i), describeBus (p.getBus (false, i)));

    line ("programs", juce::String (p.getNumPrograms()));
    for (int i = 0; i < p.getNumPrograms(); ++i)
        line ("program." + juce::String (i), "\"" + p.getProgramName (i) + "\"");

    const auto& params = p.getParameters();
    line ("parameters", juce::String (params.size()));

    for (int i = 0; i < params.size(); ++i)
    {
        auto* param = params[i];
        juce::String id;

        // Only JUCE's hosted parameters carry an id; any other parameter prints an empty id.
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
            id = hosted->getParameterID();

        // The name is cut to 64 characters, and the bypass parameter is marked.
        line ("parameter." + juce::String (i), "\"" + param->getName (64) + "\" id " + id + (param == p.getBypassParameter() ? " bypass" : ""));
    }

    return 0;
}

int layouts (const juce::File& bundle)
{
    LoadedPlugin plugin;

    if (! load (bundle, 48000.0, 512, plugin))
        return 1;

    using Set = juce::AudioChannelSet;
    // Each case only asks checkBusesLayoutSupported, so the plug-in's current layout stays as it
    // is; the disabled cases test whether one side can be switched off.
    const struct
    {
        const char* name;
        Set in, out;
    } cases[] = {
        { "mono->mono", Set::mono(), Set::mono() },
        { "stereo->stereo", Set::stereo(), Set::stereo() },
        { "mono->stereo", Set::mono(), Set::stereo() },
        { "stereo->mono", Set::stereo(), Set::mono() },
        { "5.1->5.1", Set::create5point1(), Set::create5point1() },
        { "disabled->stereo", Set::disabled(), Set::stereo() },
        { "stereo->disabled", Set::stereo(), Set::disabled() },
        { "discrete2->discrete2", Set::discreteChannels (2), Set::discreteChannels (2) },
    };

    for (const auto& c : cases)
        line ("layout." + juce::String (c.name), plugin.instance->checkBusesLayoutSupported (makeLayout (c.in, c.out)) ? "accepted" : "refused");

    return 0;
}

bool readWholeFile (const juce::File& file, juce::MemoryBlock& data)
{
    if (! file.loadFileAsData (data))
    {
        std::cerr << "tonvia-host: cannot read " << file.getFullPathName() << "\n";
        return false;
    }

    return true;
}

// Reads the state blob as JUCE's binary XML, base64-decodes the text of its IComponent child and
// returns it as hex. Returns an empty string when the blob is not that shape or the text is not
// base64.
juce::String componentStateHex (const juce::MemoryBlock& hostState)
{
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
    {
        if (auto* component = xml->getChildByName ("IComponent"))
        {
            juce::MemoryBlock bytes;

            if (bytes.fromBase64Encoding (component->getAllSubText()))
                return juce::String::toHexString (bytes.getData(), (int) bytes.getSize(), 0);
        }
    }

    return {};
}

// --load wins when both --load and --set-component are given. Whatever was applied, the state is
// read back, printed and, with --save, written whole, wrapper included.
int state (const juce::File& bundle, const Options& options)
{
    LoadedPlugin plugin;

    if (! load (bundle, 48000.0, 512, plugin))
        return 1;

    auto& p = *plugin.instance;

    if (options.has ("--load"))
    {
        juce::MemoryBlock data;

        if (! readWholeFile (juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--load")), data))
            return 1;

        p.setStateInformation (data.getData(), (int) data.getSize());
    }
    else if (options.has ("--set-component"))
    {
        // Hands these exact bytes to the plug-in's component, the way a host restores a project.
        juce::MemoryBlock component;
        component.loadFromHexString (options.get ("--set-component"));
        // Builds the same wrapper that componentStateHex unwraps: a VST3PluginState root whose
        // IComponent child holds the bytes as base64, stored as binary XML.
        juce::XmlElement xml ("VST3PluginState");
        xml.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
        juce::MemoryBlock data;
        juce::AudioProcessor::copyXmlToBinary (xml, data);
        p.setStateInformation (data.getData(), (int) data.getSize());
    }

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    line ("state-bytes", juce::String ((int) saved.getSize()));
    line ("component-state", componentStateHex (saved));

    if (options.has ("--save"))
    {
        const auto out = juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--save"));

        if (! out.replaceWithData (saved.getData(), saved.getSize()))
        {
            std::cerr << "tonvia-host: cannot write " << out.getFullPathName() << "\n";
            return 1;
        }
    }

    return 0;
}

// Without --state nothing is loaded and the result is true; only a file that cannot be read fails,
// because the result of setStateInformation is not checked.
bool loadState (juce::AudioProcessor& p, const Options& options)
{
    if (! options.has ("--state"))
        return true;

    juce::MemoryBlock data;

    if (! readWholeFile (juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--state")), data))
        return false;

    p.setStateInformation (data.getData(), (int) data.getSize());
    return true;
}

bool savePicture (const EditorWindow& window, const juce::String& path)
{
    juce::Image image;
    const auto taken = window.picture (image);
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // Deleted first because a FileOutputStream on an existing file appends to it.
    file.deleteFile();
    juce::FileOutputStream out (file);

    // The image is written only when the picture was taken and the file opened.
    if (taken.failed() || ! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, out))
    {
        std::cerr << "tonvia-host: cannot picture the editor in " << file.getFullPathName() << ": "
                  << (taken.failed() ? taken.getErrorMessage() : juce::String ("cannot write the file")) << "\n";
        return false;
    }

    line ("picture", file.getFullPathName());
    line ("picture-size", juce::String (image.getWidth()) + "x" + juce::String (image.getHeight()));
    return true;
}

int editor (const juce::File& bundle, const Options& options)
{
    LoadedPlugin plugin;

    // State is restored before the editor opens, so the view shows the restored settings.
    if (! load (bundle, 48000.0, 512, plugin) || ! loadState (*plugin.instance, options))
        return 1;

    EditorWindow window (*plugin.instance);

    if (! window.isOpen())
    {
        std::cerr << "tonvia-host: " << window.problem() << "\n";
        return 1;
    }

    line ("editor-size", juce::String (window.viewBounds().getWidth()) + "x" + juce::String (window.viewBounds().getHeight()));
    // Fails only when a picture was asked for and could not be saved.
    return options.has ("--picture") && ! savePicture (window, options.get ("--picture")) ? 1 : 0;
}

juce::int64 nanoseconds (std::chrono::steady_clock::duration d) { return (juce::int64) std::chrono::duration_cast<std::chrono::nanoseconds> (d).count(); }

int process (const juce::File& bundle, const Options& options)
{
    const double rate = options.get ("--rate", "48000").getDoubleValue();
    const int block = options.get ("--block", "512").getIntValue();
    const int channels = options.get ("--channels", "2").getIntValue();
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    // Bad numbers, a channel count other than 1 or 2, or a missing --out count as misuse and print
    // the usage.
    if (rate <= 0 || block <= 0 || (channels != 1 && channels != 2) || ! options.has ("--out"))
        return usage();

    juce::AudioBuffer<float> input;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    if (options.has ("--in"))
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (cwd.getChildFile (options.get ("--in"))));

        if (reader == nullptr)
        {
            std::cerr << "tonvia-host: cannot read " << options.get ("--in") << " as audio\n";
            return 1;
        }

        // The buffer takes the requested channel count, not the file's; with one channel only the
        // reader's left channel is read.
        input.setSize (channels, (int) reader->lengthInSamples);
        reader->read (&input, 0, (int) reader->lengthInSamples, 0, true, channels > 1);
    }
    else
    {
        const auto signal = options.get ("--signal", "sine");

        if (! SignalSource::isKnown (signal))
            return usage();

        const auto seconds = options.get ("--seconds", "1").getDoubleValue();
        // The length is truncated to whole samples: 1 s at 48000 Hz gives 48000 samples, 94 blocks
        // of 512, the last one 384 long.
        input = SignalSource::make (signal, channels, (int) (seconds * rate), rate);
    }

    LoadedPlugin plugin;

    if (! load (bundle, rate, block, plugin))
        return 1;

    auto& p = *plugin.instance;
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();

    // The layout is set before state and prepareToPlay, so both see the final channel count.
    if (! p.setBusesLayout (makeLayout (set, set)))
    {
        std::cerr << "tonvia-host: the plug-in refused the " << set.getDescription() << " layout\n";
        return 1;
    }

    if (! loadState (p, options))
        return 1;

    p.prepareToPlay (rate, block);

    // With a click, the plug-in's window is open and the audio runs at the pace of a sound
    // card: what the click starts (a connection) has the network's time to do its work.
    std::unique_ptr<EditorWindow> window;
    // Only --click gives real-time pacing; --picture alone opens the window but processes as fast
    // as possible.
    const bool realTime = options.has ("--click");

    if (options.has ("--click") || options.has ("--picture"))
    {
        window = std::make_unique<EditorWindow> (p);

        if (! window->isOpen())
        {
            std::cerr << "tonvia-host: " << window->problem() << "\n";
            return 1;
        }

        if (options.has ("--click"))
        {
            const auto xy = juce::StringArray::fromTokens (options.get ("--click"), ",", "");
            // Anything other than two comma-separated parts is refused, and a part that is not a
            // number reads as 0.
            const auto clicked = xy.size() == 2 ? window->click ({ xy[0].getIntValue(), xy[1].getIntValue() }) : juce::Result::fail ("--click wants X,Y");

            if (clicked.failed())
            {
                std::cerr << "tonvia-host: " << clicked.getErrorMessage() << "\n";
                return 1;
            }
        }
    }

    // One callback's worth of audio, for example 512 / 48000 s, about 10.67 ms.
    const auto period = std::chrono::duration<double> (block / rate);
    auto next = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::duration> processTimes, copyTimes;
    // input / block + 1 is at least the number of blocks, the shorter last block included, so
    // neither vector reallocates while blocks are timed.
    processTimes.reserve ((size_t) (input.getNumSamples() / block + 1));
    copyTimes.reserve (processTimes.capacity());

    juce::AudioBuffer<float> output (channels, input.getNumSamples());
    juce::AudioBuffer<float> work (channels, block);
    juce::MidiBuffer midi;
    int blocks = 0;

    for (int start = 0; start < input.getNumSamples(); start += block)
    {
        const int n = std::min (block, input.getNumSamples() - start);
        // The last block can be shorter; avoidReallocating keeps the same memory when the buffer
        // shrinks, so no allocation happens in the loop.
        work.setSize (channels, n, false, false, true);

        for (int c = 0; c < channels; ++c)
            work.copyFrom (c, 0, input, c, start, n);

        if (realTime)
        {
            // A sound card's clock: each callback one period after the one before, whenever the
            // last one ran. After this process is held up the callbacks catch up (more than a
            // second behind, the clock starts again from now), so the audio keeps the machine's
            // clock rate, as the other end of a stream expects of it.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);

            if (std::chrono::steady_clock::now() - next > std::chrono::seconds (1))
                next = std::chrono::steady_clock::now();

            // The loop is pumped while waiting, so the open editor and whatever the click started
            // keep running; each wait is capped at one second.
            tonvia_tools::runMessageLoopUntil ([&] { return std::chrono::steady_clock::now() >= next; }, std::chrono::seconds (1));
        }

        const auto before = std::chrono::steady_clock::now();
        // Processes in place, so after the call `work` holds the plug-in's output; the MIDI buffer
        // is always empty.
        p.processBlock (work, midi);
        const auto processed = std::chrono::steady_clock::now();

        for (int c = 0; c < channels; ++c)
            output.copyFrom (c, start, work, c, 0, n);

        // The copy out of the block is the floor the callback's cost is read against.
        processTimes.push_back (processed - before);
        copyTimes.push_back (std::chrono::steady_clock::now() - processed);
        ++blocks;
    }

    // The picture is taken after all the audio has run, so it shows the view as the run left it.
    if (window != nullptr && options.has ("--picture") && ! savePicture (*window, options.get ("--picture")))
        return 1;

    // The editor closes before releaseResources and before the output is written.
    window.reset();
    p.releaseResources();

    const auto outFile = cwd.getChildFile (options.get ("--out"));
    outFile.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (outFile.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer;

    if (stream != nullptr)
        writer.reset (wav.createWriterFor (stream.get(), rate, (unsigned) channels, 32, {}, 0));

    if (writer == nullptr)
    {
        std::cerr << "tonvia-host: cannot write " << outFile.getFullPathName() << "\n";
        return 1;
    }

    stream.release();   // the writer owns it now
    writer->writeFromAudioSampleBuffer (output, 0, output.getNumSamples());
    writer.reset();

    line ("blocks", juce::String (blocks));
    line ("samples", juce::String (output.getNumSamples()));
    line ("channels", juce::String (channels));
    line ("output", outFile.getFullPathName());
    // Per-block timings give the median and the 99th percentile of the plug-in's own cost, and the
    // median of the copy-out, which is the floor it is read against.
    line ("process-block-median-ns", juce::String (nanoseconds (tonvia_tools::percentile (processTimes, 0.5))));
    line ("process-block-p99-ns", juce::String (nanoseconds (tonvia_tools::percentile (processTimes, 0.99))));
    line ("copy-block-median-ns", juce::String (nanoseconds (tonvia_tools::percentile (copyTimes, 0.5))));
    return 0;
}
} // namespace

int main (int argc, char* argv[])
{
#if JUCE_WINDOWS
    _setmode (_fileno (stdout), _O_BINARY);   // "\n", not "\r\n": the same lines on every platform
#endif
    juce::ScopedJuceInitialiser_GUI juce;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // At least a command and a bundle are required.
    if (args.size() < 2)
        return usage();

    const auto command = args[0];
    // The bundle is resolved against the working directory and checked before any command runs, so
    // an unknown command with a missing bundle reports the missing path rather than printing the
    // usage.
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (args[1]);
    const Options options (args, 2);

    if (! bundle.exists())
    {
        std::cerr << "tonvia-host: " << bundle.getFullPathName() << " does not exist\n";
        return 1;
    }

    if (command == "info")
        return info (bundle);
    if (command == "layouts")
        return layouts (bundle);
    if (command == "state")
        return state (bundle, options);
    if (command == "process")
        return process (bundle, options);
    if (command == "editor")
        return editor (bundle, options);

    return usage();
}
