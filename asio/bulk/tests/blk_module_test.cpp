// The built module as a host reaches it: COM activation by the registered CLSID, IASIO under the
// CLSID itself, one driver object per process, the trace provider, and unloading.
#include <objbase.h>

#include "as_administrator.h"
#include "blk_fixture.h"
#include "wpptrace.h"

using namespace standin;

namespace blktest {
namespace {

constexpr const char16_t *kModulePath = u"C:\\Program Files\\KESTRAVO\\kestravo_n2_asio_blk.dll";

TEST_F(BulkAsioTest, TheModuleIsCreatedThroughComAndAnswersAsTheBulkDriver)
{
    MapModule(kModulePath, BLK_ASIO_MODULE_PATH);
    PlugN2();
    StoreSettings(48000, 7);
    // The class registration is the installation's (administrators write it).
    standin::AsAdministrator([&] {
        WCHAR clsid[40];
        StringFromGUID2(CLSID_BlkZelAsioDriver, clsid, 40);
        std::u16string sub = std::u16string(u"CLSID\\") + clsid + u"\\InprocServer32";
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)kModulePath, (DWORD)(wcslen(kModulePath) + 1) * 2);
        RegCloseKey(key);
    });
    Run([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IASIO *asio = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_BlkZelAsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_BlkZelAsioDriver,
                                   (void **)&asio),
                  S_OK);
        ASSERT_NE(asio, nullptr);
        const GUID provider = {0xdd357f1d, 0x6963, 0x4ed9, {0x84, 0xb2, 0x95, 0xc0, 0x32, 0x0a, 0xe4, 0x4f}};
        EXPECT_TRUE(trace::IsRegistered(provider)) << "DllMain registered the trace provider";
        char name[32] = {};
        asio->getDriverName(name);
        EXPECT_STREQ(name, "KESTRAVO N-2 USB Audio (Bulk)");
        EXPECT_EQ(asio->getDriverVersion(), 1);
        IASIO *second = nullptr;
        EXPECT_NE(CoCreateInstance(CLSID_BlkZelAsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_BlkZelAsioDriver,
                                   (void **)&second),
                  S_OK)
            << "one driver object per process";
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        LONG ins = 0, outs = 0;
        EXPECT_EQ(asio->getChannels(&ins, &outs), ASE_OK);
        EXPECT_EQ(outs, 2);
        EXPECT_EQ(asio->Release(), 0u);
        IUnknown *unknown = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_BlkZelAsioDriver, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   (void **)&unknown),
                  S_OK)
            << "created again once the first is gone";
        if (unknown) unknown->Release();
        CoUninitialize();
    });
}

}  // namespace
}  // namespace blktest
