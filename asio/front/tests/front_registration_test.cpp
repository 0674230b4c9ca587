// The front driver's registration as an installer runs it: the module loaded by its file name,
// DllRegisterServer and DllUnregisterServer in a 32-bit and in a 64-bit process, what each writes
// (keys, values, byte counts with the NUL) and what each removes, and the refusals it shows.
#include <windows.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "machine_test.h"
#include "standin/registry.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

constexpr char16_t kModule[] = u"C:\\Program Files (x86)\\KESTRAVO\\kestravo_n2_asio.dll";
constexpr char16_t kClsid[] = u"{9105881A-C47C-4EC4-B296-E26939BBD565}";

class FrontRegistration : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The keys every Windows machine has, in both views.
        KeyRef k;
        TheRegistry().CreateKey(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node", false, &k);
        TheRegistry().CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID", false, &k);
        TheRegistry().CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID", false, &k);
    }
    void TearDown() override
    {
        for (Process *p : processes_) EndUserProcess(p);
        MachineTest::TearDown();
    }
    Process *NewProcess(bool wow64)
    {
        ProcessOptions o;
        o.wow64 = wow64;
        o.admin = true;
        processes_.push_back(CreateUserProcess(o));
        return processes_.back();
    }
    // Loads the module from `path` in the process and calls one of its exports.
    HRESULT Call(Process *p, const char16_t *path, const char *entry)
    {
        HRESULT hr = E_FAIL;
        RunOnThread("installer", [&] {
            ProcessScope scope(p);
            HMODULE m = LoadLibraryW(path);
            ASSERT_NE(m, nullptr);
            auto fn = (HRESULT(STDAPICALLTYPE *)())GetProcAddress(m, entry);
            ASSERT_NE(fn, nullptr);
            hr = fn();
            FreeLibrary(m);
        });
        return hr;
    }
    static std::u16string Machine(const std::u16string &path) { return u"\\Registry\\Machine\\" + path; }
    // The value's raw bytes.
    static std::vector<uint8_t> Raw(const std::u16string &key, const std::u16string &name)
    {
        RegistryValue v;
        KeyRef k;
        if (!NT_SUCCESS(TheRegistry().OpenKey(key, &k)) || !NT_SUCCESS(TheRegistry().QueryValue(k, name, &v))) return {};
        EXPECT_EQ(v.type, (ULONG)REG_SZ) << StandinNarrow(name.c_str());
        return v.data;
    }
    // The REG_SZ bytes a text is stored as, with its NUL.
    static std::vector<uint8_t> Sz(const std::u16string &text)
    {
        std::vector<uint8_t> b((text.size() + 1) * 2, 0);
        std::memcpy(b.data(), text.data(), text.size() * 2);
        return b;
    }
    std::vector<Process *> processes_;
};

TEST_F(FrontRegistration, RegistersAndUnregistersInEitherView)
{
    MapModule(kModule, FRONT_ASIO_MODULE_PATH);
    std::u16string lowerPath = u"c:\\program files (x86)\\kestravo\\kestravo_n2_asio.dll";
    struct View {
        bool wow64;
        const char16_t *classes;  // where HKCR\CLSID lands
        const char16_t *asio;     // where HKLM\SOFTWARE\ASIO lands
    } views[] = {
        {true, u"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\", u"SOFTWARE\\WOW6432Node\\ASIO\\KESTRAVO N-2 USB Audio"},
        {false, u"SOFTWARE\\Classes\\CLSID\\", u"SOFTWARE\\ASIO\\KESTRAVO N-2 USB Audio"},
    };
    for (const View &v : views) {
        SCOPED_TRACE(v.wow64 ? "32-bit process" : "64-bit process");
        Process *p = NewProcess(v.wow64);
        std::u16string clsidKey = Machine(std::u16string(v.classes) + kClsid);
        std::u16string asioKey = Machine(v.asio);
        EXPECT_EQ(Call(p, kModule, "DllRegisterServer"), S_OK);
        EXPECT_EQ(Raw(clsidKey, u""), Sz(u"KESTRAVO N-2 USB Audio"));
        EXPECT_EQ(Raw(clsidKey + u"\\InprocServer32", u""), Sz(lowerPath));
        EXPECT_EQ(Raw(clsidKey + u"\\InprocServer32", u"ThreadingModel"), Sz(u"Apartment"));
        EXPECT_EQ(Raw(asioKey, u"CLSID"), Sz(kClsid));
        EXPECT_EQ(Raw(asioKey, u"Description"), Sz(u"KESTRAVO N-2 USB Audio"));
        EXPECT_TRUE(MessageBoxesShown().empty());

        // Again from the same file: the CLSID part stays as it is (a mark left there survives), the
        // ASIO key is written anew (a stray value there goes).
        TheRegistry().SetString(clsidKey, u"Mark", u"x");
        TheRegistry().SetString(asioKey, u"Stray", u"x");
        EXPECT_EQ(Call(p, kModule, "DllRegisterServer"), S_OK);
        EXPECT_FALSE(Raw(clsidKey, u"Mark").empty());
        EXPECT_TRUE(Raw(asioKey, u"Stray").empty());
        EXPECT_EQ(Raw(asioKey, u"CLSID"), Sz(kClsid));

        EXPECT_EQ(Call(p, kModule, "DllUnregisterServer"), S_OK);
        EXPECT_FALSE(TheRegistry().Exists(clsidKey));
        EXPECT_FALSE(TheRegistry().Exists(asioKey));
        EXPECT_TRUE(TheRegistry().Exists(Machine(v.asio).substr(0, asioKey.rfind(u'\\')))) << "the ASIO key stays";
        EXPECT_EQ(Call(p, kModule, "DllUnregisterServer"), S_OK) << "nothing left to remove";
    }
    // Each view held only its own registration.
    EXPECT_FALSE(TheRegistry().Exists(Machine(u"SOFTWARE\\ASIO\\KESTRAVO N-2 USB Audio")));
}

TEST_F(FrontRegistration, AMovedFileRewritesTheClsidTree)
{
    constexpr char16_t kMoved[] = u"D:\\Audio\\kestravo_n2_asio.dll";
    MapModule(kModule, FRONT_ASIO_MODULE_PATH);
    Process *p = NewProcess(true);
    ASSERT_EQ(Call(p, kModule, "DllRegisterServer"), S_OK);
    std::u16string clsidKey = Machine(std::u16string(u"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\") + kClsid);
    TheRegistry().SetString(clsidKey, u"Mark", u"x");
    KeyRef extra;
    TheRegistry().CreateKey(clsidKey + u"\\Extra", false, &extra);
    EndUserProcess(p);
    processes_.clear();

    // The moved file is another file on the host too, so the machine sees another module.
    std::string copy = ::testing::TempDir() + "front_moved_" + std::to_string(getpid()) + ".so";
    std::filesystem::copy_file(FRONT_ASIO_MODULE_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    MapModule(kMoved, copy);
    p = NewProcess(true);
    ASSERT_EQ(Call(p, kMoved, "DllRegisterServer"), S_OK);
    EXPECT_EQ(Raw(clsidKey + u"\\InprocServer32", u""), Sz(u"d:\\audio\\kestravo_n2_asio.dll"));
    EXPECT_TRUE(Raw(clsidKey, u"Mark").empty()) << "the whole tree was written anew";
    EXPECT_FALSE(TheRegistry().Exists(clsidKey + u"\\Extra"));
    EndUserProcess(p);
    processes_.clear();
    std::filesystem::remove(copy);
}

TEST_F(FrontRegistration, ACopyUnderAnotherNameIsRefusedWithAMessage)
{
    constexpr char16_t kCopy[] = u"C:\\Temp\\asio_copy.dll";
    MapModule(kCopy, FRONT_ASIO_MODULE_PATH);
    Process *p = NewProcess(true);
    EXPECT_EQ(Call(p, kCopy, "DllRegisterServer"), (HRESULT)-1);
    EXPECT_EQ(Call(p, kCopy, "DllUnregisterServer"), (HRESULT)-1);
    auto shown = MessageBoxesShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, u"Register Server failed ! (-101)");
    EXPECT_EQ(shown[0].caption, u"ASIO Filter Driver");
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].type, (UINT)MB_OK);
    EXPECT_EQ(shown[1].text, u"Unregister Server failed ! (-101)");
    EXPECT_FALSE(TheRegistry().Exists(Machine(u"SOFTWARE\\WOW6432Node\\ASIO")));
}

TEST_F(FrontRegistration, AFailedWriteIsReported)
{
    MapModule(kModule, FRONT_ASIO_MODULE_PATH);
    Process *p = NewProcess(true);
    // A volatile ASIO key takes no lasting subkey: the driver's key cannot be made.
    KeyRef asio;
    ASSERT_EQ(TheRegistry().CreateKey(Machine(u"SOFTWARE\\WOW6432Node\\ASIO"), true, &asio), STATUS_SUCCESS);
    EXPECT_EQ(Call(p, kModule, "DllRegisterServer"), (HRESULT)-1);
    auto shown = MessageBoxesShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Register Server failed ! (-105)");
    EXPECT_FALSE(TheRegistry().Exists(Machine(u"SOFTWARE\\WOW6432Node\\ASIO\\KESTRAVO N-2 USB Audio")));
}

}  // namespace
