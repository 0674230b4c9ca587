// Dialogs from a template: the window hierarchy they build, their close paths, the controls' answers
// to messages and to a person's input, the message filter on a window and its children, owner
// drawing, and resources found in the program's own table.
#include <string>
#include <vector>

#include "commctrl.h"
#include "objbase.h"
#include "standin/gui.h"
#include "win32_test.h"
#include "winresrc.h"

using namespace standin;

namespace {

// Five controls with ids 10 to 14, placed in dialog units. The list box is owner-drawn and keeps
// its strings, so the dialog gets WM_DRAWITEM for each item and can still read the text back with
// LB_GETTEXT. Item 14 lacks WS_VISIBLE, so it is created hidden.
const RCDLGITEM kItems[] = {
    {10, u"LISTBOX", nullptr, WS_VISIBLE | WS_BORDER | WS_TABSTOP | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, 0,
     6, 6, 100, 60},
    {11, u"COMBOBOX", nullptr, WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 0, 120, 6, 60, 80},
    {12, u"msctls_trackbar32", nullptr, WS_VISIBLE | WS_TABSTOP | TBS_BOTH | TBS_NOTICKS, 0, 120, 30, 100, 15},
    {13, u"STATIC", u"Label &1", WS_VISIBLE, 0, 6, 70, 60, 8},
    {14, u"STATIC", nullptr, SS_BLACKFRAME, 0, 70, 70, 40, 20},
};
// A 240 by 100 dialog-unit template that uses all five items. The tests expect a 360 by 163 pixel
// client area. For example, 100 * 13 / 8 = 162.5 is rounded to 163.
const RCDIALOG kDialog = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 0, 0, 240, 100,
                          u"Test Dialog", 8, 0, FALSE, DEFAULT_CHARSET, u"MS Shell Dlg", 5, kItems};
// FONT 9, "MS UI Gothic", 700, TRUE, SHIFTJIS_CHARSET
const RCDIALOG kBoldDialog = {WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 120, 50, u"Bold", 9, FW_BOLD, TRUE, 128,
                              u"MS UI Gothic", 2, kItems};
// 16 characters long, which is the length LoadStringW reports when asked for a direct pointer.
const WCHAR kHello[] = u"Hello, resources";
// One byte block served under two entries: the group icon 128 and the "PNG" resource 133. The
// resource test compares it byte for byte after reading it back through a stream.
const BYTE kImage[sizeof(RESOURCE_IMAGE) + 2 * 4] = {0x4B, 0x49, 0x4D, 0x47, 2, 0, 0, 0, 1, 0, 0, 0, 32, 0, 1, 0,
                                                     1, 2, 3, 128, 4, 5, 6, 255};
// Entries are keyed by type and integer id. The string type "PNG" is found by the test even when
// asked for as "png".
const RCENTRY kResources[] = {
    {RT_DIALOG, MAKEINTRESOURCEW(100), &kDialog, sizeof(kDialog)},
    {RT_DIALOG, MAKEINTRESOURCEW(101), &kBoldDialog, sizeof(kBoldDialog)},
    {RT_STRING, MAKEINTRESOURCEW(7), kHello, sizeof(kHello)},
    {RT_GROUP_ICON, MAKEINTRESOURCEW(128), kImage, sizeof(kImage)},
    {u"PNG", MAKEINTRESOURCEW(133), kImage, sizeof(kImage)},
};

}  // namespace

// The resource test looks these entries up through GetModuleHandleW(nullptr), the program's own
// module.
RESOURCE_TABLE(kResources);

namespace {

// One WM_COMMAND or WM_HSCROLL exactly as the dialog procedure received it, kept in arrival order.
struct Seen {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};

// Shared between the test thread and the dialog's thread. The dialog thread writes to it; the test
// reads it only after Idle or Finish has let that thread catch up.
struct DialogRun {
    std::vector<Seen> seen;
    std::vector<UINT> drawnItems;
    std::vector<UINT> drawnStates;
    HWND hwnd = nullptr;
    // Any negative value means the dialog runs normally.
    INT_PTR endInInit = -1;  // EndDialog from WM_INITDIALOG with this result
    bool peekOnCommand = false;  // removes queued input when a combo selection arrives
    // Counts every mouse or key message taken off the queue by the peek loop.
    int removedInput = 0;
    // Whatever DialogBoxParamW returned, read by Finish.
    INT_PTR result = 0;
    // Auto-reset event. It is signalled once at the end of WM_INITDIALOG and again after the
    // dialog loop returns.
    HANDLE ready = nullptr;
    // Picks 100 (five items) or 101 (the bold template, only the first two items).
    WORD templateId = 100;
};

// Messages that arrive before WM_INITDIALOG find no pointer in DWLP_USER. They fall to the default
// branch, which never touches run.
INT_PTR CALLBACK TestDialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *run = (DialogRun *)GetWindowLongPtrW(hwnd, DWLP_USER);
    switch (msg) {
    case WM_INITDIALOG:
        // lp is DialogBoxParamW's init parameter, that is, the DialogRun itself.
        run = (DialogRun *)lp;
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        run->hwnd = hwnd;
        SendDlgItemMessageW(hwnd, 10, LB_ADDSTRING, 0, (LPARAM)u"first");
        SendDlgItemMessageW(hwnd, 10, LB_ADDSTRING, 0, (LPARAM)u"second && third");
        SendDlgItemMessageW(hwnd, 11, CB_ADDSTRING, 0, (LPARAM)u"44100 Hz");
        SendDlgItemMessageW(hwnd, 11, CB_ADDSTRING, 0, (LPARAM)u"48000 Hz");
        SendDlgItemMessageW(hwnd, 12, TBM_SETRANGE, TRUE, MAKELPARAM(0, 31));
        // Selects item 0. A test checks that no LBN code reached the dialog from this.
        SendDlgItemMessageW(hwnd, 10, LB_SETCURSEL, 0, 0);  // programmatic: no notification
        // Ending here closes the dialog before it takes any input; the dialog's result is
        // endInInit.
        if (run->endInInit >= 0) EndDialog(hwnd, run->endInInit);
        // Start waits on this, so hwnd and the filled controls are ready before any test step
        // runs.
        SetEvent(run->ready);
        // Returning TRUE leaves focus on the first tab stop, the list box, as the first test
        // expects.
        return TRUE;
    case WM_COMMAND:
        run->seen.push_back({msg, wp, lp});
        // Drains every mouse and keyboard message queued behind the selection change. The test
        // relies on this filter also catching input posted to the dialog's children.
        if (LOWORD(wp) == 11 && HIWORD(wp) == CBN_SELCHANGE && run->peekOnCommand) {
            MSG m;
            // Loops until neither range has anything left. Each removed message counts once.
            while (PeekMessageW(&m, hwnd, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE) ||
                   PeekMessageW(&m, hwnd, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE))
                run->removedInput++;
        }
        // Enter and Escape reach this point as IDOK and IDCANCEL, and so does WM_CLOSE, which the
        // close test expects to end with IDCANCEL. The control id becomes the dialog's result.
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(hwnd, LOWORD(wp));
        return TRUE;
    case WM_HSCROLL:
        run->seen.push_back({msg, wp, lp});
        return TRUE;
    // lp is an event handle. Input posted while this waits queues up behind it.
    case WM_APP:  // holds the dialog's thread until the test has queued its input
        WaitForSingleObject((HANDLE)lp, INFINITE);
        return TRUE;
    case WM_DRAWITEM: {
        auto *dis = (DRAWITEMSTRUCT *)lp;
        run->drawnItems.push_back(dis->itemID);
        run->drawnStates.push_back(dis->itemState);
        // 64 characters is enough for the two strings added in WM_INITDIALOG.
        WCHAR text[64] = {};
        SendMessageW(dis->hwndItem, LB_GETTEXT, dis->itemID, (LPARAM)text);
        // No DT_NOPREFIX, so "&&" draws as a single ampersand, which the owner-draw test checks.
        DrawTextW(dis->hDC, text, -1, &dis->rcItem, DT_SINGLELINE);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// Runs the modal loop on its own thread so the test thread can drive it from outside. A null
// instance takes the template from the program's own table.
DWORD WINAPI RunDialog(LPVOID p)
{
    auto *run = (DialogRun *)p;
    run->result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(run->templateId), nullptr, TestDialogProc, (LPARAM)run);
    // The second signal. Start has already consumed the first one.
    SetEvent(run->ready);
    return 0;
}

class Dialogs : public Win32Test {
protected:
    void SetUp() override
    {
        Win32Test::SetUp();
        // Each test runs inside its own tracked process. The scope is released before the base
        // TearDown runs.
        process_ = Track(NewProcess(1));
        scope_ = std::make_unique<ProcessScope>(process_);
    }
    void TearDown() override
    {
        scope_.reset();
        Win32Test::TearDown();
    }
    HANDLE Start(DialogRun &run)
    {
        // Auto-reset, so Start's wait consumes only the signal from WM_INITDIALOG.
        run.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, RunDialog, &run, 0, nullptr);
        WaitForSingleObject(run.ready, INFINITE);
        return t;
    }
    // WaitForInputIdle returns 0 once the dialog thread has handled its queued input, within 10
    // seconds.
    void Idle() { ASSERT_EQ(WaitForInputIdle(GetCurrentProcess(), 10000), 0u); }
    // Blocks until the dialog ends, so something must close it first, or this waits forever.
    INT_PTR Finish(DialogRun &run, HANDLE t)
    {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        CloseHandle(run.ready);
        return run.result;
    }
    HWND Item(DialogRun &run, int id) { return GetDlgItem(run.hwnd, id); }
    // Returns the notification codes (HIWORD of wParam) for one control id, in the order they
    // arrived.
    std::vector<WORD> Codes(DialogRun &run, int id)
    {
        std::vector<WORD> out;
        for (auto &s : run.seen)
            if (s.msg == WM_COMMAND && LOWORD(s.wp) == id) out.push_back(HIWORD(s.wp));
        return out;
    }
    Process *process_;
    std::unique_ptr<ProcessScope> scope_;
};

TEST_F(Dialogs, TemplateBuildsChildWindowsInDialogUnitsAndEscapeEndsWithCancel)
{
    DialogRun run;
    HANDLE t = Start(run);
    Idle();
    HWND list = Item(run, 10);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(GetParent(list), run.hwnd);
    EXPECT_TRUE(IsChild(run.hwnd, list));
    EXPECT_EQ(GetDlgCtrlID(list), 10);
    EXPECT_EQ(GetDlgItem(run.hwnd, 99), nullptr);
    RECT client;
    GetClientRect(run.hwnd, &client);
    EXPECT_EQ(client.right, 360);  // 240 dialog units of 6/4 pixels
    EXPECT_EQ(client.bottom, 163);  // 100 units of 13/8
    RECT r;
    GetWindowRect(list, &r);
    POINT tl{r.left, r.top};
    ScreenToClient(run.hwnd, &tl);
    // Item 10's origin of 6 dialog units: 6 * 6 / 4 = 9 across, and 6 * 13 / 8 = 9.75, rounded to
    // 10 down.
    EXPECT_EQ(tl.x, 9);
    EXPECT_EQ(tl.y, 10);
    EXPECT_TRUE(IsWindowVisible(run.hwnd));
    EXPECT_FALSE(IsWindowVisible(Item(run, 14)));
    WindowInfo info = DescribeWindow(list);
    EXPECT_TRUE(info.focused);  // the first tab stop
    EXPECT_EQ(info.selection, 0);
    EXPECT_EQ(std::u16string(info.font.lfFaceName), u"MS Shell Dlg");
    // The stored text "Label &1" still counts its ampersand.
    EXPECT_EQ(GetWindowTextLengthW(Item(run, 13)), 8);
    EXPECT_TRUE(Codes(run, 10).empty());  // LB_SETCURSEL made no notification
    PressKey(list, VK_ESCAPE);
    EXPECT_EQ(Finish(run, t), IDCANCEL);
    EXPECT_FALSE(IsWindow(list));
    EXPECT_FALSE(IsWindow(run.hwnd));
}

// The template's font, weight, italic and character set included, is the dialog's and every control's.
TEST_F(Dialogs, TheTemplatesFontIsTheDialogsAndItsControls)
{
    struct Case {
        WORD templateId;
        const char16_t *face;
        LONG height, weight;
        BYTE italic, charSet;
    } cases[] = {{100, u"MS Shell Dlg", -11, 0, FALSE, DEFAULT_CHARSET}, {101, u"MS UI Gothic", -12, FW_BOLD, TRUE, 128}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.templateId);
        DialogRun run;
        run.templateId = c.templateId;
        HANDLE t = Start(run);
        Idle();
        HFONT font = (HFONT)SendMessageW(run.hwnd, WM_GETFONT, 0, 0);
        ASSERT_NE(font, nullptr);
        LOGFONTW lf{};
        ASSERT_EQ(GetObjectW(font, sizeof(lf), &lf), (int)sizeof(lf));
        EXPECT_EQ(std::u16string(lf.lfFaceName), c.face);
        EXPECT_EQ(lf.lfHeight, c.height);
        EXPECT_EQ(lf.lfWeight, c.weight);
        EXPECT_EQ(lf.lfItalic, c.italic);
        EXPECT_EQ(lf.lfCharSet, c.charSet);
        // Only ids 10 and 11 are checked because template 101 declares just those two items.
        for (int id : {10, 11}) EXPECT_EQ((HFONT)SendMessageW(Item(run, id), WM_GETFONT, 0, 0), font) << id;
        PressKey(Item(run, 10), VK_ESCAPE);
        EXPECT_EQ(Finish(run, t), IDCANCEL);
    }
}

TEST_F(Dialogs, ClosePathsEndTheDialog)
{
    struct Case {
        const char *name;
        int how;  // 0 Enter, 1 WM_CLOSE, 2 EndDialog in WM_INITDIALOG
        INT_PTR result;
    } cases[] = {{"enter", 0, IDOK}, {"close", 1, IDCANCEL}, {"end in init", 2, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DialogRun run;
        // No Idle or input here; the dialog ends inside WM_INITDIALOG with 5.
        if (c.how == 2) run.endInInit = 5;
        HANDLE t = Start(run);
        if (c.how == 0) {
            Idle();
            // The trackbar has focus and is no button, yet Enter still ends the dialog with IDOK.
            PressKey(Item(run, 12), VK_RETURN);
        } else if (c.how == 1) {
            Idle();
            PostMessageW(run.hwnd, WM_CLOSE, 0, 0);
        }
        EXPECT_EQ(Finish(run, t), c.result);
        EXPECT_FALSE(IsWindow(run.hwnd));
    }
}

TEST_F(Dialogs, UserInputNotifiesTheParentAndProgrammaticChangesDoNot)
{
    DialogRun run;
    HANDLE t = Start(run);
    Idle();
    HWND list = Item(run, 10), combo = Item(run, 11), track = Item(run, 12);
    ClickListItem(list, 1);
    ChooseComboItem(combo, 1);
    // Lets the notifications arrive before the programmatic CB_SETCURSEL, which must add none.
    Idle();
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(Codes(run, 10), (std::vector<WORD>{LBN_SELCHANGE}));
    EXPECT_EQ(Codes(run, 11), (std::vector<WORD>{CBN_DROPDOWN, CBN_CLOSEUP, CBN_SELCHANGE}));
    EXPECT_EQ(DescribeWindow(list).selection, 1);
    EXPECT_EQ(DescribeWindow(combo).selection, 0);
    // Clicking the selected item again, or a disabled control, changes nothing.
    ClickListItem(list, 1);
    EnableWindow(combo, FALSE);
    ChooseComboItem(combo, 1);
    Idle();
    EXPECT_EQ(Codes(run, 10).size(), 1u);
    EXPECT_EQ(Codes(run, 11).size(), 3u);
    EXPECT_FALSE(IsWindowEnabled(combo));
    EXPECT_TRUE(GetWindowLongPtrW(combo, GWL_STYLE) & WS_DISABLED);

    // Clears the list so only the trackbar's scroll messages remain.
    run.seen.clear();
    DragTrackbarThumb(track, 9);
    PressKey(track, VK_RIGHT);
    Idle();
    std::vector<std::pair<WORD, WORD>> scroll;
    for (auto &s : run.seen)
        if (s.msg == WM_HSCROLL) scroll.push_back({LOWORD(s.wp), HIWORD(s.wp)});
    // The drag yields at least one TB_THUMBTRACK, and the final four messages come from drag
    // release and the key press.
    ASSERT_GE(scroll.size(), 5u);
    EXPECT_EQ(scroll[0].first, TB_THUMBTRACK);
    EXPECT_EQ(scroll[scroll.size() - 4], std::make_pair((WORD)TB_THUMBPOSITION, (WORD)9));
    EXPECT_EQ(scroll[scroll.size() - 3].first, TB_ENDTRACK);
    EXPECT_EQ(scroll[scroll.size() - 2].first, TB_LINEDOWN);
    EXPECT_EQ(scroll[scroll.size() - 1].first, TB_ENDTRACK);
    // The drag left the thumb at 9, and VK_RIGHT's TB_LINEDOWN moved it to 10.
    EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 10);
    SendMessageW(track, TBM_SETPOS, TRUE, 40);
    EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 31);  // clamped to the range
    PressKey(list, VK_ESCAPE);
    Finish(run, t);
}

TEST_F(Dialogs, PeekMessageOnTheDialogRemovesInputQueuedForItsChildren)
{
    DialogRun run;
    run.peekOnCommand = true;
    HANDLE t = Start(run);
    Idle();
    HWND list = Item(run, 10), combo = Item(run, 11);
    // Manual-reset gate. Set once, it stays open for the blocked WM_APP wait.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Posted first, so all input below queues behind it while the dialog thread is held.
    PostMessageW(run.hwnd, WM_APP, 0, (LPARAM)gate);
    PressKey(combo, VK_DOWN);  // selection change: the handler drops the input queued behind it
    ClickListItem(list, 1);
    PressKey(list, VK_DOWN);
    SetEvent(gate);
    Idle();
    CloseHandle(gate);
    EXPECT_EQ(Codes(run, 11), (std::vector<WORD>{CBN_SELCHANGE}));
    // The list click never ran, so the list sent no notification and its selection stays 0.
    EXPECT_TRUE(Codes(run, 10).empty());
    EXPECT_EQ(run.removedInput, 5);  // key up at the combo, click down and up, key down and up
    EXPECT_EQ(DescribeWindow(list).selection, 0);
    PressKey(list, VK_ESCAPE);
    Finish(run, t);
}

TEST_F(Dialogs, OwnerDrawnListAsksItsParentToDrawEachItem)
{
    DialogRun run;
    HANDLE t = Start(run);
    Idle();
    HWND list = Item(run, 10);
    // Painting the list makes it send WM_DRAWITEM to the dialog for items 0 and 1.
    std::vector<DrawOp> ops = PaintWindow(list);
    EXPECT_EQ(run.drawnItems, (std::vector<UINT>{0, 1}));
    // Item 0 was selected in WM_INITDIALOG and the list has focus, so it draws as selected and
    // focused.
    EXPECT_EQ(run.drawnStates, (std::vector<UINT>{ODS_SELECTED | ODS_FOCUS, 0}));
    std::vector<std::u16string> texts;
    for (auto &op : ops)
        if (op.kind == DrawOp::Kind::Text) {
            texts.push_back(op.text);
            EXPECT_TRUE(op.mnemonics.empty()) << "a doubled ampersand underlines nothing";
        }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"first", u"second & third"}));
    ops = PaintWindow(Item(run, 13));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].text, u"Label 1");
    EXPECT_EQ(ops[0].mnemonics, std::vector<size_t>{6}) << "\"&1\" underlines the 1";
    PressKey(list, VK_ESCAPE);
    Finish(run, t);
}

TEST_F(Dialogs, ResourcesComeFromTheModulesTable)
{
    HMODULE self = GetModuleHandleW(nullptr);
    WCHAR buf[8];
    // An 8-character buffer takes 7 characters plus the terminator.
    EXPECT_EQ(LoadStringW(self, 7, buf, 8), 7);
    EXPECT_EQ(std::u16string(buf), u"Hello, ");
    const WCHAR *direct = nullptr;
    // With a zero buffer size, the call stores a pointer into the resource and returns its full
    // length of 16.
    EXPECT_EQ(LoadStringW(self, 7, (LPWSTR)&direct, 0), 16);
    // The pointer is kHello itself, not a copy.
    EXPECT_EQ(direct, kHello);
    EXPECT_EQ(LoadStringW(self, 8, buf, 8), 0);
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(134), u"PNG"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(133), u"GIF"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
    // "png" finds the entry stored as "PNG".
    HRSRC r = FindResourceW(self, MAKEINTRESOURCEW(133), u"png");
    ASSERT_NE(r, nullptr);
    DWORD size = SizeofResource(self, r);
    EXPECT_EQ(size, sizeof(kImage));
    // Copied into a movable block and read back through a stream.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(mem), LockResource(LoadResource(self, r)), size);
    GlobalUnlock(mem);
    IStream *stream = nullptr;
    // TRUE makes the stream own mem, so Release frees it and no GlobalFree follows.
    ASSERT_EQ(CreateStreamOnHGlobal(mem, TRUE, &stream), S_OK);
    BYTE got[64];
    ULONG n = 0;
    // Asking for 64 bytes when fewer remain returns S_FALSE, with n set to the bytes actually
    // read.
    EXPECT_EQ(stream->Read(got, sizeof(got), &n), S_FALSE);
    EXPECT_EQ(n, size);
    EXPECT_EQ(memcmp(got, kImage, size), 0);
    stream->Release();
    HICON icon = LoadIconW(self, MAKEINTRESOURCEW(128));
    EXPECT_NE(icon, nullptr);
    // Loading the same icon again returns the same handle.
    EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(128)), icon);
    EXPECT_EQ(LoadIconW(self, MAKEINTRESOURCEW(129)), nullptr);
}

TEST_F(Dialogs, WindowTextIsCutToTheCallersBuffer)
{
    DialogRun run;
    HANDLE t = Start(run);
    Idle();
    WCHAR buf[6];
    // A 6-character buffer holds 5 characters plus the terminator.
    EXPECT_EQ(GetWindowTextW(run.hwnd, buf, 6), 5);
    EXPECT_EQ(std::u16string(buf), u"Test ");
    // The full "Test Dialog" is 11 characters, whatever buffer the earlier call used.
    EXPECT_EQ(GetWindowTextLengthW(run.hwnd), 11);
    PressKey(Item(run, 10), VK_ESCAPE);
    Finish(run, t);
}

}  // namespace
