// The Control Panel as tests and the runner drive it: it loads applet modules (those registered under
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Control Panel\Cpls", or one named directly) in the
// calling process and sends them the applet messages in Windows' order: CPL_INIT, CPL_GETCOUNT,
// CPL_INQUIRE per item; CPL_DBLCLK when an item is opened; CPL_STOP per item and CPL_EXIT on close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../cpl.h"

namespace standin {

struct ControlPanelItem {
    std::u16string module;  // the applet module's Windows path
    int applet = 0;         // index within its module
    CPLINFO info{};         // as CPL_INQUIRE filled it
    // What the Control Panel shows: the strings and the icon the ids name in the module's resources
    // (empty or null when the module lacks them).
    std::u16string name;
    std::u16string description;
    HICON icon = nullptr;
};

class ControlPanel {
public:
    ControlPanel();
    ~ControlPanel();  // closes (CPL_STOP, CPL_EXIT, unload) what is still loaded
    ControlPanel(const ControlPanel &) = delete;
    ControlPanel &operator=(const ControlPanel &) = delete;

    // Loads every registered applet module; returns how many loaded and answered CPL_INIT.
    int LoadRegistered();
    // Loads one module: false when it does not load, has no CPlApplet or refuses CPL_INIT (it is
    // unloaded again; CPL_EXIT follows a refused CPL_INIT, as on Windows).
    bool Load(const std::u16string &modulePath);
    std::vector<ControlPanelItem> Items() const;
    // CPL_DBLCLK for an item: the applet's answer, or -1 for no such item.
    LONG Open(size_t item);
    void Close();

private:
    struct Module;
    std::vector<std::unique_ptr<Module>> modules_;
};

}  // namespace standin
