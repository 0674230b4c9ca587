// Settings stored with another type than their rows, as another program or a hand edit may leave
// them: the rate as the text "96" and the buffer-size index as the text "9" (four bytes with its
// terminator, the size of the row).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "settings_store.h"

namespace settingstest {

struct WrongTypeSetting {
    const WCHAR *name;
    std::u16string text;
};

inline const WrongTypeSetting kWrongTypeSettings[] = {{TEXT("sampling_rate"), u"96"},
                                                      {TEXT("buffer_size_index"), u"9"}};

// Stores them as REG_SZ into the settings key, which must exist.
inline void StoreWrongTypeSettings()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    for (const WrongTypeSetting &v : kWrongTypeSettings)
        EXPECT_EQ(RegSetValueExW(key, v.name, 0, REG_SZ, (const BYTE *)v.text.c_str(),
                                 (DWORD)((v.text.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

// Expects them still stored as they were written: nothing was written back.
inline void ExpectWrongTypeSettingsKept()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    for (const WrongTypeSetting &v : kWrongTypeSettings) {
        WCHAR data[16] = {};
        DWORD type = 0, size = sizeof data;
        EXPECT_EQ(RegQueryValueExW(key, v.name, nullptr, &type, (BYTE *)data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_SZ);
        EXPECT_EQ(std::u16string(data), v.text) << "nothing was written back";
    }
    RegCloseKey(key);
}

}  // namespace settingstest
