// The panel program's resources as its image carries them: the dialog template, the texts of its
// version box, the icon, the logos, the version block and the manifest.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <winresrc.h>

#include <cstring>
#include <string>
#include <vector>

#include "panel_dlg.h"
#include "panel_fixture.h"
#include "version.h"

using paneltest::kPanelPath;

namespace {

class PanelResources : public paneltest::PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        // The panel's image is loaded into the test process so its resources can be read directly.
        module_ = LoadLibraryW(kPanelPath);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    void TearDown() override
    {
        if (module_) FreeLibrary(module_);
        PanelFixture::TearDown();
    }
    // The bytes of a resource, empty when it is missing.
    std::string Bytes(LPCWSTR type, UINT id)
    {
        HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!r) return {};
        // The string copies exactly SizeofResource bytes, so resources holding zero bytes stay
        // whole.
        const char *data = static_cast<const char *>(LockResource(LoadResource(module_, r)));
        return data ? std::string(data, SizeofResource(module_, r)) : std::string();
    }
    std::u16string String(UINT id)
    {
        WCHAR text[256] = {};
        // LoadStringW copies at most 255 characters and returns 0 for a missing string, which
        // gives an empty result.
        int n = LoadStringW(module_, id, text, 256);
        return std::u16string(text, n > 0 ? (size_t)n : 0);
    }

    HMODULE module_ = nullptr;
};

// A null text pointer compares as the empty string.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A version block's child: {length, value length, type, key, value, children}.
struct VersionNode {
    std::u16string key;
    std::string value;
    WORD type = 0;
    std::vector<VersionNode> children;
};

size_t Align4(size_t n) { return (n + 3) & ~(size_t)3; }

// Each node starts with three WORDs (total length, value length, type), then a null-terminated
// UTF-16 key padded to 4 bytes, then the value padded to 4, then children up to the total length.
// *next receives the end of the node.
VersionNode ParseVersionNode(const std::string &b, size_t at, size_t *next)
{
    VersionNode node;
    WORD length, valueLength;
    memcpy(&length, b.data() + at, 2);
    memcpy(&valueLength, b.data() + at + 2, 2);
    memcpy(&node.type, b.data() + at + 4, 2);
    size_t p = at + 6;
    for (;; p += 2) {
        char16_t c;
        memcpy(&c, b.data() + p, 2);
        if (!c) break;
        node.key += c;
    }
    // Alignment counts from the start of the resource bytes. Example: the root key
    // "VS_VERSION_INFO" has 15 characters, so the terminator sits at 36, and 38 rounds to 40,
    // where the value starts.
    p = Align4(p + 2);
    // Type 1 is text, whose value length counts UTF-16 characters, so it is doubled to bytes; for
    // binary values it is already in bytes.
    size_t valueBytes = node.type == 1 ? valueLength * 2u : valueLength;
    node.value = b.substr(p, valueBytes);
    p = Align4(p + valueBytes);
    // Children fill the rest of the node's length; each one starts at the next 4-byte boundary.
    while (p < at + length) {
        size_t after;
        node.children.push_back(ParseVersionNode(b, p, &after));
        p = Align4(after);
    }
    *next = at + length;
    return node;
}

const VersionNode *Child(const VersionNode &n, const std::u16string &key)
{
    for (auto &c : n.children)
        if (c.key == key) return &c;
    return nullptr;
}

std::u16string TextValue(const VersionNode *n)
{
    // A missing node yields a visible marker, so a failed lookup shows up in the mismatch message.
    if (!n) return u"(missing)";
    std::u16string s((n->value.size()) / 2, u'\0');
    memcpy(s.data(), n->value.data(), s.size() * 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

TEST_F(PanelResources, DialogTemplateHoldsTheControlsWithTheirStylesAndRectangles)
{
    std::string bytes = Bytes(RT_DIALOG, IDD_ASIOCONTROLPANEL_DIALOG);
    // RCDIALOG is laid over the resource bytes, so there must be at least enough bytes for one.
    ASSERT_GE(bytes.size(), sizeof(RCDIALOG));
    const RCDIALOG &d = *reinterpret_cast<const RCDIALOG *>(bytes.data());
    // The frame bits must all be set, while maximizing, resizing and starting visible must all be
    // clear.
    const DWORD frame = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT;
    EXPECT_EQ(d.style & frame, frame);
    EXPECT_EQ(d.style & (WS_MAXIMIZEBOX | WS_THICKFRAME | WS_VISIBLE), 0u);
    EXPECT_EQ(d.cx, 381);
    EXPECT_EQ(d.cy, 143);
    EXPECT_EQ(Text(d.caption), u"ZEL-ASIO Control Panel");
    EXPECT_EQ(d.pointSize, 8);
    EXPECT_EQ(Text(d.typeface), u"MS Shell Dlg");

    struct Want {
        WORD id;
        std::u16string cls;
        std::u16string text;
        // A control passes when every style bit is set and every without bit is clear; other bits
        // may be anything.
        DWORD style;    // these bits set
        DWORD without;  // these bits clear
        short x, y, cx, cy;
    };
    const DWORD shown = WS_CHILD | WS_VISIBLE;
    const std::vector<Want> want = {
        {1000, u"LISTBOX", u"",
         shown | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER |
             WS_TABSTOP,
         WS_DISABLED, 6, 6, 162, 84},
        {1002, u"BUTTON", u"Setting", shown | BS_GROUPBOX, WS_DISABLED, 181, 6, 192, 84},
        {1004, u"STATIC", u"Buffer Size:", shown, WS_DISABLED | SS_CENTER | SS_RIGHT, 211, 18, 38, 8},
        {1005, u"STATIC", u"---- Samples", shown, WS_DISABLED | SS_CENTER | SS_RIGHT, 256, 18, 71, 8},
        {1001, u"msctls_trackbar32", u"", shown | TBS_BOTH | TBS_NOTICKS | WS_TABSTOP, WS_DISABLED, 187, 30, 180, 15},
        {1017, u"STATIC", u"Mode", shown | WS_DISABLED, 0, 199, 54, 18, 8},
        {1016, u"COMBOBOX", u"", shown | CBS_DROPDOWNLIST | WS_DISABLED | WS_TABSTOP, 0, 256, 52, 66, 84},
        {1010, u"STATIC", u"Sampling Rate", shown | WS_DISABLED, 0, 199, 73, 46, 8},
        {1006, u"COMBOBOX", u"", shown | CBS_DROPDOWNLIST | WS_DISABLED | WS_TABSTOP, 0, 256, 71, 66, 66},
        {1009, u"STATIC", u"", shown | SS_SUNKEN, WS_DISABLED, 181, 96, 192, 42},
        {1008, u"STATIC", u"", WS_CHILD | SS_BLACKFRAME, WS_VISIBLE, 6, 96, 75, 42},
        {1018, u"STATIC", u"", WS_CHILD | SS_BLACKFRAME, WS_VISIBLE, 95, 96, 62, 38},
        {1022, u"STATIC", u"Powered by TAMBERLIN Co.,Ltd.", shown | SS_CENTER, WS_DISABLED, 83, 130, 88, 8},
    };
    // Controls are checked in template order, which is also their tab order.
    ASSERT_EQ(d.itemCount, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const RCDLGITEM &it = d.items[i];
        const Want &w = want[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(it.id, w.id);
        EXPECT_EQ(_wcsicmp(it.className, w.cls.c_str()), 0) << std::string(Text(it.className).begin(), Text(it.className).end());
        EXPECT_EQ(Text(it.text), w.text);
        EXPECT_EQ(it.style & w.style, w.style);
        EXPECT_EQ(it.style & w.without, 0u);
        // No control carries an extended style.
        EXPECT_EQ(it.exStyle, 0u);
        EXPECT_EQ((std::vector<short>{it.x, it.y, it.cx, it.cy}), (std::vector<short>{w.x, w.y, w.cx, w.cy}));
    }
    // The static styles are the low four bits: the labels are left-aligned text, the logo places frames.
    EXPECT_EQ(d.items[2].style & SS_TYPEMASK, (DWORD)SS_LEFT);
    // items[10] is control 1008, one of the two black frames, which the template creates hidden.
    EXPECT_EQ(d.items[10].style & SS_TYPEMASK, (DWORD)SS_BLACKFRAME);
}

TEST_F(PanelResources, VersionBoxTextsIconAndLogosLoad)
{
    EXPECT_EQ(String(IDS_VERSION_PRODUCT), u"KESTRAVO N-2 USB Audio");
    EXPECT_EQ(String(IDS_VERSION_FORMAT), u"Version %s  built %02d/%02d/%04d");
    EXPECT_EQ(String(IDS_VERSION_ASIO), u"ASIO Technology by Steinberg Media Technologies GmbH");
    EXPECT_FALSE(String(IDS_VERSION_OWNER).empty());

    EXPECT_NE(LoadIconW(module_, MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);
    std::string icon = Bytes(RT_GROUP_ICON, IDR_MAINFRAME);
    // The group-icon bytes are viewed through RESOURCE_IMAGE to check that the icon is 32 by 32.
    ASSERT_GE(icon.size(), sizeof(RESOURCE_IMAGE));
    const RESOURCE_IMAGE &ih = *reinterpret_cast<const RESOURCE_IMAGE *>(icon.data());
    EXPECT_EQ((std::vector<LONG>{ih.width, ih.height}), (std::vector<LONG>{32, 32}));

    for (UINT id : {IDB_LOGO1, IDB_LOGO2}) {
        SCOPED_TRACE(id);
        IStream *stream = LoadPngResourceStream(module_, id);
        ASSERT_NE(stream, nullptr);
        CImage image;
        EXPECT_TRUE(SUCCEEDED(image.Load(stream)));
        stream->Release();
        EXPECT_EQ(image.GetBPP(), 32);
        EXPECT_GT(image.GetWidth(), image.GetHeight()) << "a logo is wider than high, as its place is";
        // Transparent corners, an opaque middle.
        EXPECT_EQ(static_cast<BYTE *>(image.GetPixelAddress(0, 0))[3], 0);
        EXPECT_EQ(static_cast<BYTE *>(image.GetPixelAddress(image.GetWidth() / 2, image.GetHeight() / 2))[3], 255);
    }
}

TEST_F(PanelResources, VersionBlockCarriesTheProgramsVersion)
{
    std::string b = Bytes(RT_VERSION, VS_VERSION_INFO);
    // The root needs its 6-byte header, its 16-character key with terminator (32 bytes) and the
    // fixed info.
    ASSERT_GT(b.size(), 6 + 32 + sizeof(VS_FIXEDFILEINFO));
    size_t end;
    VersionNode root = ParseVersionNode(b, 0, &end);
    // The root's length must cover the whole resource exactly.
    EXPECT_EQ(end, b.size());
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    memcpy(&fixed, root.value.data(), sizeof(fixed));
    EXPECT_EQ(fixed.dwSignature, (DWORD)VS_FFI_SIGNATURE);
    // Each version DWORD packs its first part in the high word: major and minor, then build and
    // revision.
    DWORD ms = (PANEL_VERSION_MAJOR << 16) | PANEL_VERSION_MINOR, ls = (PANEL_VERSION_BUILD << 16) | PANEL_VERSION_REVISION;
    EXPECT_EQ((std::vector<DWORD>{fixed.dwFileVersionMS, fixed.dwFileVersionLS, fixed.dwProductVersionMS,
                                  fixed.dwProductVersionLS}),
              (std::vector<DWORD>{ms, ls, ms, ls}));
    EXPECT_EQ(fixed.dwFileOS, (DWORD)VOS_NT_WINDOWS32);
    EXPECT_EQ(fixed.dwFileType, (DWORD)VFT_APP);

    const VersionNode *strings = Child(root, u"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode &table = strings->children[0];
    // The single string table is keyed by language 0409 and code page 04b0, the pair the
    // Translation value repeats.
    EXPECT_EQ(table.key, u"040904b0");
    std::u16string version(PANEL_VERSION_STRING, PANEL_VERSION_STRING + strlen(PANEL_VERSION_STRING));
    EXPECT_EQ(TextValue(Child(table, u"ProductVersion")), version);
    EXPECT_EQ(TextValue(Child(table, u"FileVersion")), version);
    EXPECT_EQ(TextValue(Child(table, u"ProductName")), u"KESTRAVO N-2 USB Audio");
    EXPECT_EQ(TextValue(Child(table, u"OriginalFilename")), u"kestravo_n2_asiocpl.exe");
    const VersionNode *vars = Child(root, u"VarFileInfo");
    ASSERT_NE(vars, nullptr);
    const VersionNode *translation = Child(*vars, u"Translation");
    ASSERT_NE(translation, nullptr);
    EXPECT_EQ(translation->value, std::string("\x09\x04\xb0\x04", 4));  // 0x0409, 1200 (Unicode)
}

TEST_F(PanelResources, ManifestRunsAsInvokerWithCommonControls6AndDpiAwareness)
{
    // Resource ID 1 is the manifest the loader reads for an executable.
    std::string m = Bytes(RT_MANIFEST, 1);
    ASSERT_FALSE(m.empty());
    // The substrings must match exactly, spacing and quotes included.
    EXPECT_NE(m.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    EXPECT_NE(m.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(m.find(">true</dpiAware>"), std::string::npos);
}

}  // namespace
