// A kernel-object handle that is cleared when it is closed, so it is never closed twice or waited on
// after its close.
#pragma once

#include <windows.h>

class CAsioHandle {
public:
    CAsioHandle() = default;
    ~CAsioHandle() { Close(); }
    CAsioHandle(const CAsioHandle &) = delete;
    CAsioHandle &operator=(const CAsioHandle &) = delete;

    HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != nullptr; }
    // Takes over a handle; INVALID_HANDLE_VALUE counts as none.
    void Reset(HANDLE h)
    {
        Close();
        handle_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    void Close()
    {
        HANDLE h = handle_;
        handle_ = nullptr;
        if (h) CloseHandle(h);
    }
    HANDLE &Ref() { return handle_; }

private:
    HANDLE handle_ = nullptr;
};
