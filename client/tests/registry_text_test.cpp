// The one registry-text reader and the control-panel path read with it.
#include <windows.h>

#include <ostream>
#include <string>

#include "as_administrator.h"
#include "machine_test.h"
#include "registry_text.h"
#include "standin/usermode.h"

using namespace standin;

namespace {

class RegistryText : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        process_ = CreateUserProcess();
        scope_ = new ProcessScope(process_);
    }
    void TearDown() override
    {
        delete scope_;
        MachineTest::TearDown();
    }
    // Stores the value with the given byte count (text characters × 2, plus 2 with the terminator), as
    // the installation does.
    static void Store(DWORD type, const std::u16string &text, bool withTerminator)
    {
        AsAdministrator([&] { StoreAsInstaller(type, text, withTerminator); });
    }
    static void StoreAsInstaller(DWORD type, const std::u16string &text, bool withTerminator)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD bytes = (DWORD)((text.size() + (withTerminator ? 1 : 0)) * sizeof(WCHAR));
        ASSERT_EQ(RegSetValueExW(key, CONTROL_PANEL_VALUE, 0, type, reinterpret_cast<const BYTE *>(text.c_str()), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    Process *process_ = nullptr;
    ProcessScope *scope_ = nullptr;
};

std::u16string PathOfLength(size_t n)
{
    std::u16string p = u"C:\\P\\";
    std::u16string tail = u"\\kestravo_n2_asiocpl.exe";
    p.append(n - p.size() - tail.size(), u'x');
    return p + tail;
}

struct PathCase {
    const char *name;
    DWORD type;
    size_t length;  // 0: empty text
    bool withTerminator;
    bool read;
};
// Test names and failure messages show the case by its name.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class ControlPanelPath : public RegistryText, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ControlPanelPath, IsReadTerminatedOnlyWhenItFitsWithItsTerminator)
{
    const PathCase &c = GetParam();
    std::u16string text = c.length ? PathOfLength(c.length) : u"";
    Store(c.type, text, c.withTerminator);
    WCHAR buffer[128];
    for (auto &w : buffer) w = u'#';
    DWORD size = sizeof(buffer);
    EXPECT_EQ(ReadControlPanelPath(buffer, &size), c.read ? TRUE : FALSE);
    if (c.read) {
        EXPECT_EQ(std::u16string(buffer), text);
        EXPECT_EQ(size, (DWORD)((text.size() + 1) * sizeof(WCHAR)));
    } else {
        EXPECT_EQ(buffer[0], 0);  // never a half-read, unterminated path
    }
}

INSTANTIATE_TEST_SUITE_P(
    StoredValues, ControlPanelPath,
    ::testing::Values(PathCase{"Short", REG_SZ, 60, true, true},
                      PathCase{"ShortWithoutTerminator", REG_SZ, 60, false, true},
                      PathCase{"Longest", REG_SZ, 127, true, true},
                      PathCase{"LongestWithoutTerminator", REG_SZ, 127, false, true},
                      PathCase{"OneTooLong", REG_SZ, 128, true, false},
                      PathCase{"OneTooLongWithoutTerminator", REG_SZ, 128, false, false},
                      PathCase{"FarTooLong", REG_SZ, 300, true, false},
                      PathCase{"Empty", REG_SZ, 0, true, false},
                      PathCase{"ExpandString", REG_EXPAND_SZ, 60, true, false},
                      PathCase{"MultiString", REG_MULTI_SZ, 60, true, false}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

TEST_F(RegistryText, MissingKeyOrValueOrBufferReadsNothing)
{
    WCHAR buffer[128] = {u'x'};
    DWORD size = sizeof(buffer);
    EXPECT_FALSE(ReadControlPanelPath(buffer, &size));
    EXPECT_EQ(buffer[0], 0);
    AsAdministrator([] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY_PATH, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    });
    EXPECT_FALSE(ReadControlPanelPath(buffer, &size));
    EXPECT_FALSE(ReadControlPanelPath(nullptr, &size));
    EXPECT_FALSE(ReadControlPanelPath(buffer, nullptr));
}

TEST_F(RegistryText, ReaderKeepsTheStoredTypeAndRefusesABufferWithoutRoom)
{
    Store(REG_SZ, u"abc", false);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETUP_KEY_PATH, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    WCHAR small[3];
    DWORD type = 0;
    EXPECT_EQ(ReadRegistryText(key, CONTROL_PANEL_VALUE, small, sizeof(small), &type), (LONG)ERROR_MORE_DATA);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    WCHAR fits[4];
    EXPECT_EQ(ReadRegistryText(key, CONTROL_PANEL_VALUE, fits, sizeof(fits), &type), (LONG)ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(fits), u"abc");
    EXPECT_EQ(ReadRegistryText(key, CONTROL_PANEL_VALUE, fits, 1, &type), (LONG)ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

}  // namespace
