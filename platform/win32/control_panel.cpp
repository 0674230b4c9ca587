// The Control Panel's side of the applet contract: loading applet modules and sending their messages.
#include "standin/control_panel.h"

#include "win32/win32_internal.h"

namespace standin {

namespace {
// Registry key read by LoadRegistered; each string or expandable-string value under it is taken as
// the path of one applet module.
constexpr const char16_t *kCplsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";
}

// One loaded applet module. items holds the CPLINFO each applet gave to CPL_INQUIRE, in applet
// order, so Items and Open can turn a flat index into a module and applet number.
struct ControlPanel::Module {
    std::u16string path;
    HMODULE module = nullptr;
    APPLET_PROC proc = nullptr;
    std::vector<CPLINFO> items;
};

ControlPanel::ControlPanel() = default;
// Close runs here, so every module still loaded gets CPL_STOP for each applet, then CPL_EXIT, and
// is then freed.
ControlPanel::~ControlPanel() { Close(); }

bool ControlPanel::Load(const std::u16string &modulePath)
{
    // A module is kept only if it loads, exports CPlApplet and accepts CPL_INIT; each failure
    // frees the library and returns false without adding anything.
    HMODULE m = LoadLibraryW(modulePath.c_str());
    if (!m) return false;
    auto proc = (APPLET_PROC)GetProcAddress(m, "CPlApplet");
    if (!proc) {
        FreeLibrary(m);
        return false;
    }
    // The Control Panel window handle is not given: the applets of this package show no window of
    // their own.
    if (!proc(nullptr, CPL_INIT, 0, 0)) {
        // A module that refused CPL_INIT is still sent CPL_EXIT before it is freed.
        proc(nullptr, CPL_EXIT, 0, 0);
        FreeLibrary(m);
        return false;
    }
    auto mod = std::make_unique<Module>();
    mod->path = modulePath;
    mod->module = m;
    mod->proc = proc;
    LONG count = proc(nullptr, CPL_GETCOUNT, 0, 0);
    // At most 256 applets are asked about; a zero or negative count leaves the module loaded with
    // no items.
    for (LONG i = 0; i < count && i < 256; ++i) {
        CPLINFO info{};
        // Preset to CPL_DYNAMIC_RES so a field the applet leaves unset reads as "no static
        // resource", and Items then gives empty text and no icon.
        info.idIcon = info.idName = info.idInfo = CPL_DYNAMIC_RES;
        proc(nullptr, CPL_INQUIRE, (LPARAM)i, (LPARAM)&info);
        mod->items.push_back(info);
    }
    modules_.push_back(std::move(mod));
    return true;
}

int ControlPanel::LoadRegistered()
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCplsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    int loaded = 0;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        WCHAR data[MAX_PATH + 1] = {};
        // The buffer starts zeroed and the size given leaves out its last WCHAR, so the data
        // always ends in a terminator even if the stored string has none.
        DWORD nameCount = ARRAYSIZE(name), type = 0, size = sizeof(data) - sizeof(WCHAR);
        LONG r = RegEnumValueW(key, i, name, &nameCount, nullptr, &type, (LPBYTE)data, &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        // A value that fails to read, for example because its data is too long, is skipped and
        // enumeration goes on with the next index.
        if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
        if (Load(data)) ++loaded;
    }
    RegCloseKey(key);
    return loaded;
}

std::vector<ControlPanelItem> ControlPanel::Items() const
{
    auto text = [](HMODULE m, int id) {
        WCHAR buffer[256];
        // Resource ids that are dynamic, or strings that fail to load, give an empty string.
        if (id == CPL_DYNAMIC_RES || LoadStringW((HINSTANCE)m, (UINT)id, buffer, ARRAYSIZE(buffer)) <= 0) return std::u16string();
        return std::u16string(buffer);
    };
    std::vector<ControlPanelItem> out;
    for (auto &m : modules_)
        for (size_t i = 0; i < m->items.size(); ++i) {
            ControlPanelItem item;
            item.module = m->path;
            // applet is the index within its own module, not the flat index that Open takes.
            item.applet = (int)i;
            item.info = m->items[i];
            item.name = text(m->module, item.info.idName);
            item.description = text(m->module, item.info.idInfo);
            if (item.info.idIcon != CPL_DYNAMIC_RES)
                item.icon = LoadIconW((HINSTANCE)m->module, MAKEINTRESOURCEW(item.info.idIcon));
            out.push_back(item);
        }
    return out;
}

LONG ControlPanel::Open(size_t item)
{
    // The item index counts across modules in load order. With modules of 2 and 3 applets, item 3
    // skips the first module (3-2=1) and opens applet 1 of the second; an index past the end
    // returns -1.
    for (auto &m : modules_) {
        if (item < m->items.size()) return m->proc(nullptr, CPL_DBLCLK, (LPARAM)item, m->items[item].lData);
        item -= m->items.size();
    }
    return -1;
}

void ControlPanel::Close()
{
    for (auto &m : modules_) {
        for (size_t i = 0; i < m->items.size(); ++i) m->proc(nullptr, CPL_STOP, (LPARAM)i, m->items[i].lData);
        m->proc(nullptr, CPL_EXIT, 0, 0);
        FreeLibrary(m->module);
    }
    modules_.clear();
}

}  // namespace standin
