/*
 * Reads a VST3 module's factory straight from its exports, without JUCE's hosting. It finds the
 * platform's binary inside a bundle, loads it with the system loader, and then calls the module's
 * entry function. It then asks GetPluginFactory for the factory and copies out the factory
 * information and each class's basic description, plus the extended one when the factory offers
 * it. Module wraps loading, symbol lookup, the entry and exit calls, and unloading.
 * readVst3Factory keeps this order: load, look up the factory function, enter, use and release the
 * factory, leave, and unload when `module` goes out of scope.
 */
#include "Vst3ClassList.h"

#include <juce_audio_processors/format_types/VST3_SDK/pluginterfaces/base/ipluginbase.h>

#if JUCE_WINDOWS
# include <windows.h>
#else
# include <dlfcn.h>
#endif

namespace
{
using namespace Steinberg;

// The same text on every platform: Windows keeps an id in COM's GUID layout, whose first three
// fields are little-endian.
juce::String hexClassId (const TUID id)
{
#if COM_COMPATIBLE
    // Under COM_COMPATIBLE the first three fields (4, 2 and 2 bytes) are stored little-endian, so
    // they are swapped back; stored bytes 78 56 34 12 print as 12345678, and the last eight bytes
    // keep their order.
    const char ordered[16] = { id[3], id[2], id[1], id[0], id[5], id[4], id[7], id[6], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15] };
    // A group size of zero puts no separators in, giving 32 hex digits.
    return juce::String::toHexString (ordered, (int) sizeof (ordered), 0).toUpperCase();
#else
    return juce::String::toHexString (id, (int) sizeof (TUID), 0).toUpperCase();
#endif
}

// A loaded module: the platform's loader and the entry points each platform's hosts call.
#if JUCE_WINDOWS
struct Module
{
    HMODULE handle = nullptr;
    juce::String error;

    // On failure `handle` stays null and `error` holds the code; callers must check `handle`
    // before calling find.
    explicit Module (const juce::File& file)
    {
        handle = LoadLibraryW (file.getFullPathName().toWideCharPointer());

        if (handle == nullptr)
            error = "Windows error " + juce::String ((int) GetLastError());
    }

    ~Module()
    {
        if (handle != nullptr)
            FreeLibrary (handle);
    }

    void* find (const char* name) const { return reinterpret_cast<void*> (GetProcAddress (handle, name)); }

    // A module without an entry function counts as started; one whose entry returns false stops
    // readVst3Factory.
    bool enter() const
    {
        auto entry = reinterpret_cast<bool (*)()> (find ("InitDll"));
        return entry == nullptr || entry();
    }

    void leave() const
    {
        if (auto exitFn = reinterpret_cast<bool (*)()> (find ("ExitDll")))
            exitFn();
    }

    static constexpr const char* entryName = "InitDll";
};
#else
struct Module
{
    void* handle = nullptr;
    juce::String error;

    explicit Module (const juce::File& file)
    {
        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here instead of
        // at a later call; RTLD_LOCAL keeps the module's symbols out of the global namespace.
        handle = dlopen (file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
            error = dlerror();
    }

    ~Module()
    {
        if (handle != nullptr)
            dlclose (handle);
    }

    void* find (const char* name) const { return dlsym (handle, name); }

    bool enter() const
    {
        // The Linux entry function is given the module's own handle.
        auto entry = reinterpret_cast<bool (*) (void*)> (find ("ModuleEntry"));
        return entry == nullptr || entry (handle);
    }

    void leave() const
    {
        if (auto exitFn = reinterpret_cast<bool (*)()> (find ("ModuleExit")))
            exitFn();
    }

    static constexpr const char* entryName = "ModuleEntry";
};
#endif
} // namespace

// A plain file is returned as it is; anything else is taken as a bundle folder, and the path
// follows its Contents/<architecture> layout. On Windows the binary keeps the bundle's full name,
// for example Foo.vst3/Contents/x86_64-win/Foo.vst3; elsewhere it gets the name without extension
// plus .so, for example Foo.vst3/Contents/x86_64-linux/Foo.so.
juce::File vst3ModuleInside (const juce::File& bundle)
{
    if (bundle.existsAsFile())
        return bundle;

#if JUCE_WINDOWS
    return bundle.getChildFile ("Contents").getChildFile ("x86_64-win").getChildFile (bundle.getFileName());
#else
# if defined(__x86_64__)
    constexpr auto arch = "x86_64-linux";
# elif defined(__aarch64__)
    constexpr auto arch = "aarch64-linux";
# else
    constexpr auto arch = "i386-linux";
# endif

    return bundle.getChildFile ("Contents").getChildFile (arch).getChildFile (bundle.getFileNameWithoutExtension() + ".so");
#endif
}

juce::Result readVst3Factory (const juce::File& bundle, Vst3FactoryInfo& info)
{
    const auto file = vst3ModuleInside (bundle);

    if (! file.existsAsFile())
        return juce::Result::fail ("no module at " + file.getFullPathName());

    // Its destructor unloads the module on every return below, the early failures included.
    const Module module (file);

    if (module.handle == nullptr)
        return juce::Result::fail ("cannot load module: " + module.error);

    using FactoryFn = IPluginFactory* (*) ();
    auto getFactory = reinterpret_cast<FactoryFn> (module.find ("GetPluginFactory"));

    if (getFactory == nullptr)
        return juce::Result::fail ("the module exports no GetPluginFactory");

    // Entered after the factory function is found but before it is called; when entry refuses,
    // leave is not called.
    if (! module.enter())
        return juce::Result::fail (juce::String (Module::entryName) + " refused to start");

    auto result = juce::Result::ok();

    if (auto* factory = getFactory())
    {
        PFactoryInfo factoryInfo {};
        // The info struct starts zeroed, so the fields come out empty if the call fills nothing.
        factory->getFactoryInfo (&factoryInfo);
        info.vendor = factoryInfo.vendor;
        info.url = factoryInfo.url;
        info.email = factoryInfo.email;
        info.flags = factoryInfo.flags;

        IPluginFactory2* factory2 = nullptr;
        // On success queryInterface adds a reference, released below; otherwise factory2 stays
        // null and only the basic class information is read.
        factory->queryInterface (IPluginFactory2_iid, reinterpret_cast<void**> (&factory2));

        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            Vst3ClassInfo c;
            PClassInfo basic {};

            // A class whose basic information fails is still added with empty fields, so index i
            // in `classes` matches the factory's index i.
            if (factory->getClassInfo (i, &basic) == kResultOk)
            {
                c.classId = hexClassId (basic.cid);
                c.category = basic.category;
                c.name = basic.name;
                c.cardinality = basic.cardinality;
            }

            PClassInfo2 extended {};

            if (factory2 != nullptr && factory2->getClassInfo2 (i, &extended) == kResultOk)
            {
                c.subCategories = extended.subCategories;
                c.vendor = extended.vendor;
                c.version = extended.version;
                c.sdkVersion = extended.sdkVersion;
                c.classFlags = extended.classFlags;
            }

            info.classes.push_back (c);
        }

        if (factory2 != nullptr)
            factory2->release();

        factory->release();
    }
    else
    {
        result = juce::Result::fail ("GetPluginFactory returned nothing");
    }

    // Called only after every factory reference is released, and before the module unloads.
    module.leave();
    return result;
}
