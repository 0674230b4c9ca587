// zelasio.rc as this platform's resource table: the icon and the item's name and description (the
// script's language, 1041, is not carried: the tables have none).
#include <windows.h>
#include <winresrc.h>

#include "resource.h"

namespace {

const WCHAR kAppletText[] = TEXT("KESTRAVO N-2 USB Audio Control Panel");

// A 32 x 32 icon: a dark blue disc on a transparent ground.
struct AppletIcon {
    RESOURCE_IMAGE header;
    BYTE pixels[32 * 32 * 4];
};

constexpr AppletIcon MakeIcon()
{
    AppletIcon icon{};
    icon.header = {RESOURCE_IMAGE_MAGIC, 32, 32, 32, 1};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            int dx = 2 * x - 31, dy = 2 * y - 31;
            bool inside = dx * dx + dy * dy <= 30 * 30;
            BYTE *p = icon.pixels + (y * 32 + x) * 4;
            p[0] = inside ? 0x90 : 0;  // blue
            p[1] = inside ? 0x40 : 0;  // green
            p[2] = inside ? 0x20 : 0;  // red
            p[3] = inside ? 0xFF : 0;  // alpha
        }
    }
    return icon;
}

constexpr AppletIcon kAppletIcon = MakeIcon();

const RCENTRY kResources[] = {
    {RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APPLET), &kAppletIcon, sizeof(kAppletIcon)},
    {RT_STRING, MAKEINTRESOURCEW(IDS_APPLET_NAME), kAppletText, sizeof(kAppletText)},
    {RT_STRING, MAKEINTRESOURCEW(IDS_APPLET_INFO), kAppletText, sizeof(kAppletText)},
};

}  // namespace

RESOURCE_TABLE(kResources);
