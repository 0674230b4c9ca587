// A class co-installer for the SetupAPI tests. It records each call on the debugger output
// ("coinst <name> dif <n> post <0|1> result <hex>"), answers what HKLM "SOFTWARE\StandinTest\<name>"
// asks ("Answer", "PostAnswer"), and on DIF_SELECTBESTCOMPATDRV gives the worst rank to every
// compatible node whose manufacturer is the key's "Demote" text.
#include "setupapi.h"
#include "strsafe.h"
#include "windows.h"

static DWORD Run(const WCHAR *name, DI_FUNCTION dif, HDEVINFO set, PSP_DEVINFO_DATA dev, PCOINSTALLER_CONTEXT_DATA ctx)
{
    WCHAR keyPath[128];
    StringCchPrintfW(keyPath, ARRAYSIZE(keyPath), TEXT("SOFTWARE\\StandinTest\\%s"), name);
    DWORD answer = NO_ERROR, postAnswer = NO_ERROR;
    WCHAR demote[64] = {};
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD size = sizeof(answer);
        RegQueryValueExW(key, TEXT("Answer"), nullptr, nullptr, (LPBYTE)&answer, &size);
        size = sizeof(postAnswer);
        RegQueryValueExW(key, TEXT("PostAnswer"), nullptr, nullptr, (LPBYTE)&postAnswer, &size);
        size = sizeof(demote) - sizeof(WCHAR);
        RegQueryValueExW(key, TEXT("Demote"), nullptr, nullptr, (LPBYTE)demote, &size);
        RegCloseKey(key);
    }
    WCHAR line[160];
    StringCchPrintfW(line, ARRAYSIZE(line), TEXT("coinst %s dif %u post %d result %x"), name, dif, ctx->PostProcessing,
                     ctx->InstallResult);
    OutputDebugStringW(line);
    if (ctx->PostProcessing) return postAnswer;
    if (dif == DIF_SELECTBESTCOMPATDRV && demote[0]) {
        for (DWORD i = 0;; ++i) {
            SP_DRVINFO_DATA_V2_W info{};
            info.cbSize = sizeof(info);
            if (!SetupDiEnumDriverInfoW(set, dev, SPDIT_COMPATDRIVER, i, &info)) break;
            if (wcscmp(info.MfgName, demote) != 0) continue;
            SP_DRVINSTALL_PARAMS params{};
            params.cbSize = sizeof(params);
            if (!SetupDiGetDriverInstallParamsW(set, dev, &info, &params)) continue;
            params.Rank = 0xFFFFFFFF;
            SetupDiSetDriverInstallParamsW(set, dev, &info, &params);
        }
    }
    return answer;
}

DWORD CALLBACK CoInstallerEntryPoint(DI_FUNCTION dif, HDEVINFO set, PSP_DEVINFO_DATA dev, PCOINSTALLER_CONTEXT_DATA ctx)
{
    return Run(TEXT("First"), dif, set, dev, ctx);
}

extern "C" __attribute__((visibility("default"))) DWORD CALLBACK SecondEntry(DI_FUNCTION dif, HDEVINFO set,
                                                                            PSP_DEVINFO_DATA dev,
                                                                            PCOINSTALLER_CONTEXT_DATA ctx)
{
    return Run(TEXT("Second"), dif, set, dev, ctx);
}
