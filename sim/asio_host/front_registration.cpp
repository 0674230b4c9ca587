#include "sim/asio_host/front_registration.h"

#include <windows.h>
#include <objbase.h>

#include <functional>

#include "standin/machine.h"
#include "standin/registry.h"
#include "standin/usermode.h"

namespace sim {

namespace {

constexpr CLSID kIsoClsid = {0x3ee94dbe, 0x2a02, 0x4137, {0xb1, 0x51, 0x1f, 0x73, 0x6a, 0xeb, 0x8f, 0x65}};
constexpr CLSID kBulkClsid = {0x809fc08c, 0xd4d9, 0x4b1c, {0xa1, 0x33, 0xaa, 0x41, 0x13, 0x0d, 0x88, 0x0d}};
constexpr char16_t kFrontPath[] = u"C:\\Windows\\SysWOW64\\kestravo_n2_asio.dll";

void InAdmin32(const std::function<void()> &body)
{
    standin::ProcessOptions o;
    o.wow64 = true;
    o.admin = true;
    o.sessionId = 0;
    o.userSid = standin::kLocalSystem;
    o.imagePath = u"C:\\Windows\\SysWOW64\\regsvr32.exe";
    standin::Process *p = standin::CreateUserProcess(o);
    PKTHREAD t = standin::StartThread("regsvr32", [&] {
        standin::ProcessScope scope(p);
        body();
    });
    standin::JoinThread(t);
    standin::EndUserProcess(p);
}

LSTATUS Text(HKEY key, const char16_t *value, const std::u16string &s)
{
    return RegSetValueExW(key, value, 0, REG_SZ, (const BYTE *)s.c_str(), DWORD((s.size() + 1) * 2));
}

}  // namespace

bool FrontAsioRegistered()
{
    bool found = false;
    InAdmin32([&] {
        HKEY key;
        std::u16string path = std::u16string(u"SOFTWARE\\ASIO\\") + kFrontAsioKeyName;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            found = true;
            RegCloseKey(key);
        }
    });
    return found;
}

bool RegisterFrontAsio(const std::string &frontModule, const std::string &isoModule, const std::string &bulkModule,
                       std::string *error)
{
    if (FrontAsioRegistered()) return true;
    struct Mode {
        const CLSID *clsid;
        const char16_t *path;
        const std::string *module;
        const char16_t *name;
    } modes[] = {{&kBulkClsid, u"C:\\Windows\\SysWOW64\\kestravo_n2_asio_blk.dll", &bulkModule,
                  u"KESTRAVO N-2 USB Audio (Bulk)"},
                 {&kIsoClsid, u"C:\\Windows\\SysWOW64\\kestravo_n2_asio_iso.dll", &isoModule,
                  u"KESTRAVO N-2 USB Audio (Isoch)"}};
    standin::MapModule(kFrontPath, frontModule);
    for (const Mode &m : modes) standin::MapModule(m.path, *m.module);
    // The keys every Windows machine has in both views.
    for (const char16_t *k : {u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node", u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID",
                              u"\\Registry\\Machine\\SOFTWARE\\Classes\\WOW6432Node\\CLSID"}) {
        standin::KeyRef ref;
        standin::TheRegistry().CreateKey(k, false, &ref);
    }
    std::string failed;
    InAdmin32([&] {
        for (const Mode &m : modes) {
            WCHAR clsid[40];
            StringFromGUID2(*m.clsid, clsid, 40);
            HKEY key;
            std::u16string server = std::u16string(u"CLSID\\") + clsid + u"\\InprocServer32";
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) != ERROR_SUCCESS) {
                failed = "a mode driver's COM server key";
                return;
            }
            Text(key, nullptr, m.path);
            Text(key, u"ThreadingModel", u"Apartment");
            RegCloseKey(key);
            std::u16string maker = std::u16string(u"SOFTWARE\\QMB\\") + m.name;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, maker.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) != ERROR_SUCCESS) {
                failed = "a mode driver's key under SOFTWARE\\QMB";
                return;
            }
            Text(key, u"CLSID", clsid);
            Text(key, u"Description", m.name);
            RegCloseKey(key);
        }
        HMODULE module = LoadLibraryW(kFrontPath);
        if (!module) {
            failed = "the front driver's module does not load";
            return;
        }
        auto reg = (HRESULT(STDAPICALLTYPE *)())GetProcAddress(module, "DllRegisterServer");
        if (!reg || reg() != S_OK) failed = "the front driver's DllRegisterServer";
        FreeLibrary(module);
    });
    if (error) *error = failed;
    return failed.empty();
}

}  // namespace sim
