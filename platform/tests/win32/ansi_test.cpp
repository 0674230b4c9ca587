// The ANSI calls and the ANSI code page (Windows-1252): conversions both ways, registry strings
// converted at the call with ANSI byte counts, key names, module names, lower case, file existence
// and the recorded message box.
#include <cstring>

#include "standin/registry.h"
#include "win32_test.h"
#include "winnls.h"

using namespace standin;

namespace {

class Ansi : public Win32Test {};

TEST_F(Ansi, TheAnsiCodePageIsWindows1252BothWays)
{
    EXPECT_EQ(GetACP(), 1252u);
    // Every byte is a character and comes back as itself; the undefined five are the C1 controls.
    char all[256];
    // All 256 byte values go in, so each converts once and the round trip is compared as one
    // block.
    for (int i = 0; i < 256; ++i) all[i] = (char)i;
    WCHAR wide[256];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, all, 256, wide, 256), 256);
    // In 0x80–0x9F most bytes map outside Latin-1, while an undefined byte such as 0x81 maps to
    // the same value.
    EXPECT_EQ(wide[0x80], 0x20AC);
    EXPECT_EQ(wide[0x81], 0x0081);
    EXPECT_EQ(wide[0x8A], 0x0160);
    EXPECT_EQ(wide[0x9F], 0x0178);
    EXPECT_EQ(wide[0xE9], 0x00E9);
    char back[256];
    // usedDefault starts TRUE, so the check sees the call clear it. A round trip of every byte
    // needs no default character.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, &usedDefault), 256);
    EXPECT_EQ(std::memcmp(all, back, 256), 0);
    EXPECT_FALSE(usedDefault);

    struct Case {
        const char16_t *text;
        const char *defaultChar;
        const char *bytes;  // with the NUL
        BOOL usedDefault;
    } cases[] = {
        {u"Caf\u00e9 \u20ac5", nullptr, "Caf\xe9 \x80" "5", FALSE},
        {u"\u4e2d", nullptr, "?", TRUE},  // no best-fit: outside the code page is the default character
        {u"a\u0100", "#", "a#", TRUE},
        {u"\U0001F600x", nullptr, "?x", TRUE},  // a surrogate pair is one character
    };
    for (const Case &c : cases) {
        char out[16];
        // The 'z' fill makes a missing terminator show in EXPECT_STREQ.
        std::memset(out, 'z', sizeof(out));
        // used starts at the opposite of the expected value, so the check passes only if the call
        // wrote it.
        BOOL used = !c.usedDefault;
        // A length of -1 converts through the NUL and counts it. For example, "Caf\xe9 \x80" "5"
        // is 7 bytes, so n is 8.
        int n = WideCharToMultiByte(CP_ACP, 0, c.text, -1, out, sizeof(out), c.defaultChar, &used);
        EXPECT_EQ(n, (int)std::strlen(c.bytes) + 1) << StandinNarrow(c.text);
        EXPECT_STREQ(out, c.bytes);
        EXPECT_EQ(used, c.usedDefault) << StandinNarrow(c.text);
        // A null buffer with size 0 asks only for the size, which must equal the converted count.
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.text, -1, nullptr, 0, nullptr, nullptr), n) << "size query";
    }
    char small[2];
    // "abc" with its NUL needs 4 bytes, so a 2-byte buffer gives 0 and ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The size query counts the NUL: 3 characters plus 1.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    // UTF-8 by name: a malformed sequence is U+FFFD, or a failure when the caller asks.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xc3\xa9\xff", 3, wide, 8), 2);
    EXPECT_EQ(wide[0], 0xE9);
    EXPECT_EQ(wide[1], 0xFFFD);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xc3\xa9\xff", 3, wide, 8), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    // Any other code page, such as 437, fails with 0.
    EXPECT_EQ(MultiByteToWideChar(437, 0, "a", 1, wide, 8), 0) << "only the ANSI code page and UTF-8";
}

TEST_F(Ansi, RegistryStringsAreConvertedWithAnsiByteCounts)
{
    Process *p = Track(NewProcess(1, kUserAlice, false, true));  // an administrator writes the machine's keys
    ProcessScope scope(p);
    HKEY key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xe9", &key), ERROR_SUCCESS);
    EXPECT_TRUE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\Caf\u00e9"));
    // Written with its NUL counted, and without.
    ASSERT_EQ(RegSetValueExA(key, "Full", 0, REG_SZ, (const BYTE *)"Caf\xe9", 5), ERROR_SUCCESS);
    // Bare is written with 4 bytes, leaving out the NUL that Full's 5 bytes include.
    ASSERT_EQ(RegSetValueExA(key, "Bare", 0, REG_SZ, (const BYTE *)"Caf\xe9", 4), ERROR_SUCCESS);
    // Six bytes are two UTF-16 characters and their NUL.
    ASSERT_EQ(RegSetValueExW(key, u"Wide", 0, REG_SZ, (const BYTE *)u"\u4e2d\u20ac", 6), ERROR_SUCCESS);
    DWORD stored = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Full", nullptr, nullptr, nullptr, &stored), ERROR_SUCCESS);
    // Full's 5 ANSI bytes, NUL included, become 5 UTF-16 characters, 10 bytes; Bare's 4 become 8.
    EXPECT_EQ(stored, 10u) << "stored as UTF-16 with its NUL";
    EXPECT_EQ(RegQueryValueExW(key, u"Bare", nullptr, nullptr, nullptr, &stored), ERROR_SUCCESS);
    EXPECT_EQ(stored, 8u);
    WCHAR w[8] = {};
    stored = sizeof(w);
    EXPECT_EQ(RegQueryValueExW(key, u"Full", nullptr, nullptr, (BYTE *)w, &stored), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"Caf\u00e9");

    struct Case {
        const char *name;
        DWORD buffer;  // 0: size query
        LONG result;
        DWORD size;
        const char *bytes;  // what the buffer holds from its start (when it succeeded)
        bool terminated;
    } cases[] = {
        {"Full", 0, ERROR_SUCCESS, 5, nullptr, false},
        {"Full", 4, ERROR_MORE_DATA, 5, nullptr, false},
        {"Full", 5, ERROR_SUCCESS, 5, "Caf\xe9", true},
        {"Bare", 0, ERROR_SUCCESS, 4, nullptr, false},
        {"Bare", 4, ERROR_SUCCESS, 4, "Caf\xe9", false},
        {"Bare", 5, ERROR_SUCCESS, 4, "Caf\xe9", true},
        {"Wide", 3, ERROR_SUCCESS, 3, "?\x80", true},
    };
    // Sizes come back as ANSI byte counts. Full into 4 fails with ERROR_MORE_DATA and size 5. Bare
    // into 4 fills exactly 4 bytes with no terminator, and into 5 adds one. Wide's first character
    // lies outside the code page and reads as '?', size 3.
    for (const Case &c : cases) {
        BYTE buf[16];
        // The 0xCC fill makes a written terminator visible to the buf[n] check.
        std::memset(buf, 0xCC, sizeof(buf));
        DWORD size = c.buffer, type = 0;
        // A zero buffer passes no data pointer, which makes a size query that succeeds and reports
        // the size.
        LONG r = RegQueryValueExA(key, c.name, nullptr, &type, c.buffer ? buf : nullptr, &size);
        EXPECT_EQ(r, c.result) << c.name << " into " << c.buffer;
        EXPECT_EQ(size, c.size) << c.name << " into " << c.buffer;
        EXPECT_EQ(type, (DWORD)REG_SZ);
        if (c.bytes) {
            size_t n = std::strlen(c.bytes);
            EXPECT_EQ(std::memcmp(buf, c.bytes, n), 0) << c.name << " into " << c.buffer;
            EXPECT_EQ(buf[n] == 0, c.terminated) << c.name << " into " << c.buffer;
        }
    }
    // Other types pass unchanged; the default value is the empty or null name.
    DWORD v = 0x12345678, got = 0, size = 4, type = 0;
    // A REG_DWORD goes in and comes back byte for byte, with its type.
    ASSERT_EQ(RegSetValueExA(key, "Dword", 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Dword", nullptr, &type, (BYTE *)&got, &size), ERROR_SUCCESS);
    EXPECT_EQ(got, v);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    // A null name writes the default value, and the empty name reads it back.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, (const BYTE *)"dflt", 5), ERROR_SUCCESS);
    char text[8];
    size = sizeof(text);
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, (BYTE *)text, &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "dflt");
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, (BYTE *)text, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(Ansi, KeyNamesAreAnsiWithCharacterCounts)
{
    Process *p32 = Track(NewProcess(1, kUserAlice, true, true));  // an administrator writes the machine's keys
    RunIn(p32, [] {
        HKEY key, sub;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker", &key), ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKeyA(key, "Gr\xfc\xdf" "e", &sub), ERROR_SUCCESS);
        RegCloseKey(sub);
        char name[8];
        std::memset(name, 'x', sizeof(name));
        DWORD chars = 5;  // the name's length, no room for its NUL
        // With 5 the NUL does not fit, so the call gives ERROR_MORE_DATA. With 6 it fits, and
        // chars comes back as 5, the NUL not counted.
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
        chars = 6;
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(chars, 5u);
        EXPECT_STREQ(name, "Gr\xfc\xdf" "e");
        // RegEnumKeyA takes the buffer size directly. Maker holds one subkey, so index 1 has no
        // more items.
        EXPECT_EQ(RegEnumKeyA(key, 0, name, 6), ERROR_SUCCESS);
        EXPECT_EQ(RegEnumKeyA(key, 1, name, 6), ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(RegOpenKeyExA(key, "GR\xfc\xdf" "E", 0, KEY_READ, &sub), ERROR_SUCCESS) << "names compare without case";
        RegCloseKey(sub);
        EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Gr\xfc\xdf" "e", &sub), ERROR_SUCCESS);
        RegCloseKey(sub);
        RegCloseKey(key);
    });
    // A 32-bit process's ANSI calls see its own view, as its wide calls do.
    EXPECT_TRUE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\Maker\\Gr\u00fc\u00dfe"));
    RunIn(p32, [] {
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Gr\xfc\xdf" "e"), ERROR_SUCCESS);
        // A second delete of the same key fails with ERROR_FILE_NOT_FOUND, and the key is then
        // gone from the registry itself.
        EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Maker\\Gr\xfc\xdf" "e"), ERROR_FILE_NOT_FOUND);
    });
    EXPECT_FALSE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\Maker\\Gr\u00fc\u00dfe"));
}

TEST_F(Ansi, ModuleNamesLowerCaseFilesAndMessageBoxes)
{
    Process *p = Track(NewProcess(1));
    ProcessScope scope(p);
    HMODULE k32 = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(k32, nullptr);
    // The ANSI lookup ignores case, and the wide one without an extension finds the same module.
    EXPECT_EQ(k32, GetModuleHandleW(u"kernel32"));
    char path[64];
    // 32 is the path's length without its NUL.
    EXPECT_EQ(GetModuleFileNameA(k32, path, sizeof(path)), 32u);
    EXPECT_STREQ(path, "C:\\Windows\\System32\\kernel32.dll");
    std::memset(path, 'x', sizeof(path));
    // Into 8 bytes the path is cut to 7 characters plus NUL. The call returns 8 and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(GetModuleFileNameA(k32, path, 8), 8u) << "cut and terminated";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(path, "C:\\Wind");
    EXPECT_EQ(GetModuleHandleA("nothere.dll"), nullptr);

    char mixed[] = "ABC \xc4\xd6\x8a\x8c\x9f\xd7\xdf z";
    // CharLowerA lowers in place and returns its argument. ASCII and upper-range letters change,
    // while \xd7 and \xdf come back unchanged.
    EXPECT_EQ(CharLowerA(mixed), mixed);
    EXPECT_STREQ(mixed, "abc \xe4\xf6\x9a\x9c\xff\xd7\xdf z");
    // A pointer value with a zero high word is taken as one character, not a string. Here 0xC9
    // goes in and 0xE9 is the return value.
    EXPECT_EQ((ULONG_PTR)CharLowerA((LPSTR)(ULONG_PTR)(BYTE)'\xc9'), (ULONG_PTR)0xE9);

    // Files are the machine's mapped modules; OpenFile's record holds 127 characters, the attributes
    // call takes a full path.
    std::string longFolder = "C:\\Program Files\\" + std::string(120, 'd');
    MapModule(u"C:\\Program Files\\Maker\\Driver.dll", "/nonexistent/driver.so");
    MapModule(StandinWiden((longFolder + "\\Driver.dll").c_str()), "/nonexistent/long.so");
    OFSTRUCT of;
    // OpenFile matches without case and records the path as the caller gave it.
    EXPECT_EQ(OpenFile("c:\\program files\\maker\\driver.dll", &of, OF_EXIST), 1);
    EXPECT_EQ(of.cBytes, sizeof(OFSTRUCT));
    EXPECT_EQ(of.nErrCode, 0);
    EXPECT_STREQ(of.szPathName, "c:\\program files\\maker\\driver.dll");
    EXPECT_EQ(OpenFile("C:\\Program Files\\Maker\\Other.dll", &of, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFile((longFolder + "\\Driver.dll").c_str(), &of, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, ERROR_FILENAME_EXCED_RANGE);
    // The attributes call has no 127 limit, so the long file is found and reports
    // FILE_ATTRIBUTE_ARCHIVE.
    EXPECT_EQ(GetFileAttributesA((longFolder + "\\Driver.dll").c_str()), (DWORD)FILE_ATTRIBUTE_ARCHIVE);
    // A folder above a mapped module is a directory. A mere prefix of its name, such as "Mak", is
    // not found.
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\Maker"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\Mak"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    // Message boxes: recorded, answered by the default button or by the test.
    EXPECT_EQ(MessageBoxA(nullptr, "Failed (\xe9)", "Caption", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "Sure?", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);
    // The test's answer function decides every box until it is cleared with nullptr.
    SetMessageBoxAnswer([](const MessageBoxRecord &r) { return r.type == MB_YESNO ? IDYES : IDCANCEL; });
    EXPECT_EQ(MessageBoxA(nullptr, "Again?", "Q", MB_YESNO), IDYES);
    SetMessageBoxAnswer(nullptr);
    // All three boxes are recorded, the one the test answered included, with the ANSI text
    // converted to UTF-16.
    auto shown = MessageBoxesShown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, u"Failed (\u00e9)");
    EXPECT_EQ(shown[0].caption, u"Caption");
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].processId, GetCurrentProcessId());
    // A null caption is recorded as "Error".
    EXPECT_EQ(shown[1].caption, u"Error");
    ClearMessageBoxes();
    EXPECT_TRUE(MessageBoxesShown().empty());
}

}  // namespace
