// The panel program mapped on a simulated machine, started from a user's shell and looked at
// through its controls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "machine_test.h"
#include "panel_names.h"
#include "resource.h"
#include "settings_store.h"
#include "standin/gui.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/usermode.h"

namespace paneltest {

using namespace standin;

inline constexpr char16_t kPanelPath[] = u"C:\\Program Files\\QMB\\kestravo_n2_asiocpl.exe";

// The devices come from the fixtures that derive from it.
class PanelFixture : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        MapModule(kPanelPath, PANEL_MODULE_PATH);
        ProcessOptions o;
        o.imagePath = u"C:\\Windows\\explorer.exe";
        process_ = CreateUserProcess(o);
        scope_ = new ProcessScope(process_);
    }
    void TearDown() override
    {
        for (auto &p : panels_) Close(p);
        delete scope_;
        EndUserProcess(process_);
        RemoveDevices();
        EXPECT_EQ(IoLeakReport(), "");
        MachineTest::TearDown();
    }
    virtual void RemoveDevices() {}

    struct Panel {
        HANDLE process = nullptr;
        HWND hwnd = nullptr;
    };

    Panel Start()
    {
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        EXPECT_TRUE(CreateProcessW(kPanelPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        Panel p{pi.hProcess, nullptr};
        WaitForInputIdle(p.process, 30000);
        Settle();
        p.hwnd = FindWindowW(nullptr, PANEL_TITLE);
        panels_.push_back(p);
        return p;
    }
    DWORD Close(Panel &p)
    {
        if (!p.process) return 0;
        if (IsWindow(p.hwnd)) PostMessageW(p.hwnd, WM_CLOSE, 0, 0);
        WaitForSingleObject(p.process, INFINITE);
        DWORD code = 99;
        GetExitCodeProcess(p.process, &code);
        CloseHandle(p.process);
        p.process = nullptr;
        return code;
    }
    // Lets the watch threads see changes and the dialog handle what they posted.
    void Settle()
    {
        ThePnpManager().WaitForNotifications();
        for (int i = 0; i < 3; ++i) {
            Sleep(200);
            for (auto &p : panels_)
                if (p.process) WaitForInputIdle(p.process, 30000);
        }
    }
    HWND Item(int id) { return GetDlgItem(panels_.back().hwnd, id); }
    WindowInfo Info(int id) { return DescribeWindow(Item(id)); }
    std::u16string Selected()
    {
        WCHAR buf[MAX_PATH] = {};
        store_.ReadSelected(buf, MAX_PATH - 1);
        return buf;
    }
    // The index of the list item drawn bold, -1 when none.
    int BoldItem()
    {
        auto ops = PaintWindow(Item(IDC_DEVICE_LIST));
        int item = -2, bold = -1;  // the first fill is the list's background
        for (auto &op : ops) {
            if (op.kind == DrawOp::Kind::Fill) item++;
            if (op.kind == DrawOp::Kind::Text && op.font.lfWeight == FW_HEAVY) bold = item;
        }
        return bold;
    }
    // The selected item's text of a list or combo box ("" when none).
    std::u16string SelectedText(int id)
    {
        WindowInfo w = Info(id);
        return w.selection >= 0 && (size_t)w.selection < w.items.size() ? w.items[(size_t)w.selection] : u"";
    }

    Process *process_ = nullptr;
    ProcessScope *scope_ = nullptr;
    std::vector<Panel> panels_;
    CmnRegUtil store_;
};

}  // namespace paneltest
