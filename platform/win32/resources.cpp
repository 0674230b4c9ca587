// A module's resources (the table its resource script compiled into it), strings and icons from
// them, global memory blocks and a stream over one.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernel/image.h"
#include "objbase.h"
#include "win32/gui_internal.h"
#include "winresrc.h"

namespace standin::win32 {

namespace {

// Serves a module's resources from the table linked into its host shared object under the symbol
// StandinResourceTable, and layers icons, global memory blocks and a read stream on top. TableOf
// finds that table for a registered module, Find scans it for a type and name, and the resource
// calls hand back pointers into the table's entries. Icons are decoded on first load into IconRec
// objects owned by G().iconObjects and cached in G().sharedIcons, both under the state lock.
// Global blocks are calloc'd with a header recording size, lock count and a magic value, and
// HGlobalStream reads one through GlobalLock.
bool KnownModule(Module *m)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    for (auto &kv : S().modules)
        if (kv.second.get() == m) return true;
    for (auto &kv : S().systemModules)
        if (kv.second.get() == m) return true;
    return false;
}

const RCTABLE *TableOf(HMODULE h)
{
    // A null module means the main executable; the pointer must be one of the state's modules or
    // system modules and have a host library handle before its symbols are looked at.
    auto *m = (Module *)(h ? h : GetModuleHandleW(nullptr));
    if (!m || !KnownModule(m) || !m->dl) return nullptr;
    void *sym = HostSymbol(m->dl, "StandinResourceTable");
    if (!sym) return nullptr;
    // For non-system modules, dladdr's base of the object defining the symbol has to equal the
    // l_addr of the module's own link map, so a table the lookup found in a dependency is
    // rejected.
    if (!m->system) {
        // Only the module's own table counts, not one of a library it links.
        struct link_map *lm = nullptr;
        Dl_info info;
        if (dlinfo(m->dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !dladdr(sym, &info) ||
            (uintptr_t)info.dli_fbase != (uintptr_t)lm->l_addr)
            return nullptr;
    }
    return static_cast<const RCTABLE *>(sym);
}

bool SameName(LPCWSTR a, LPCWSTR b)
{
    // If either is an integer ID, both must be the same ID value; two strings compare
    // case-insensitively.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    return _wcsicmp(a, b) == 0;
}

const RCENTRY *Find(HMODULE h, LPCWSTR name, LPCWSTR type, DWORD *error)
{
    const RCTABLE *t = TableOf(h);
    if (!t) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    // The first entry matching both wins. The error tells whether the type was present at all:
    // ERROR_RESOURCE_NAME_NOT_FOUND when some entry had the type, ERROR_RESOURCE_TYPE_NOT_FOUND
    // when none did.
    bool typeSeen = false;
    for (DWORD i = 0; i < t->count; ++i) {
        const RCENTRY &e = t->entries[i];
        if (!SameName(e.type, type)) continue;
        typeSeen = true;
        if (SameName(e.name, name)) return &e;
    }
    *error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
}

std::u16string NameKey(LPCWSTR name)
{
    // The name half of the icon cache key: integer ID 5 becomes #5 and string names are
    // lowercased, so names that differ only in case share one key.
    if (IS_INTRESOURCE(name)) return u"#" + StandinWiden(std::to_string((ULONG_PTR)name).c_str());
    return Lower(name);
}

// The pixels of an image resource as 32-bpp top-down BGRA.
bool DecodeImage(const void *data, DWORD size, LONG *w, LONG *h, std::vector<BYTE> *out)
{
    // memcpy reads the header without any alignment requirement on the data.
    if (size < sizeof(RESOURCE_IMAGE)) return false;
    RESOURCE_IMAGE hdr;
    std::memcpy(&hdr, data, sizeof(hdr));
    if (hdr.magic != RESOURCE_IMAGE_MAGIC || hdr.width <= 0 || hdr.height <= 0 ||
        (hdr.bitsPerPixel != 24 && hdr.bitsPerPixel != 32))
        return false;
    size_t bytes = hdr.bitsPerPixel / 8, n = (size_t)hdr.width * hdr.height;
    // The pixel payload must cover width times height pixels: a 2x2 24-bit image needs 12 bytes
    // after the header; extra bytes are ignored.
    if (size - sizeof(hdr) < n * bytes) return false;
    const BYTE *p = static_cast<const BYTE *>(data) + sizeof(hdr);
    out->clear();
    // Each pixel's first three bytes are copied in order; alpha comes from the fourth byte only
    // for 32-bit images that set hasAlpha, otherwise it is 255, so 24-bit and alpha-less images
    // come out opaque.
    for (size_t i = 0; i < n; ++i, p += bytes)
        out->insert(out->end(), {p[0], p[1], p[2], (BYTE)(bytes == 4 && hdr.hasAlpha ? p[3] : 255)});
    *w = hdr.width;
    *h = hdr.height;
    return true;
}

}  // namespace

// Loads an RT_GROUP_ICON resource as a shared icon: the same entry and name return the same HICON,
// and that handle is the address of the IconRec owned by G().iconObjects.
HICON ModuleIcon(HINSTANCE module, LPCWSTR name)
{
    DWORD error;
    const RCENTRY *e = Find((HMODULE)module, name, RT_GROUP_ICON, &error);
    if (!e) {
        SetLastError(error);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto key = std::make_pair((void *)e, NameKey(name));
    auto &shared = G().sharedIcons;
    auto it = shared.find(key);
    if (it != shared.end()) return it->second;
    auto icon = std::make_unique<IconRec>();
    // A decode failure caches nothing, so a later call decodes again.
    if (!DecodeImage(e->data, e->size, &icon->width, &icon->height, &icon->pixels)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    HICON h = (HICON)icon.get();
    G().iconObjects[h] = std::move(icon);
    shared[key] = h;
    return h;
}

}  // namespace standin::win32

using namespace standin;
using namespace standin::win32;

namespace {

// A stream over a global memory block; the block grows as the stream is written past its end.
class HGlobalStream : public IStream {
public:
    // The stream starts with one reference owned by the caller; deleteOnRelease makes the last
    // Release free the block.
    HGlobalStream(HGLOBAL mem, BOOL deleteOnRelease) : mem_(mem), delete_(deleteOnRelease) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv) return E_POINTER;
        // IStream derives from ISequentialStream and IUnknown, so all three resolve to this
        // object.
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The object, and when asked the block, are freed when the count reaches zero; the destructor
    // is private, so Release is the only way to destroy it.
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = --refs_;
        if (n == 0) {
            if (delete_) GlobalFree(mem_);
            delete this;
        }
        return n;
    }
    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *pcbRead) override
    {
        if (!pv) return STG_E_INVALIDPOINTER;
        SIZE_T size = GlobalSize(mem_);
        // Reads are clamped to what lies between the position and the block's size: with size 10,
        // position 8 and cb 5, two bytes are copied and S_FALSE is returned; a position at or past
        // the end reads nothing.
        ULONG n = pos_ >= size ? 0 : (ULONG)std::min<ULONGLONG>(cb, size - pos_);
        if (n) {
            auto *p = static_cast<BYTE *>(GlobalLock(mem_));
            std::memcpy(pv, p + pos_, n);
            GlobalUnlock(mem_);
        }
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *, ULONG, ULONG *) override { return STG_E_MEDIUMFULL; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPos) override
    {
        // Unknown origins map to base -1 and fail; a target before 0 fails, while one past the end
        // is kept and later reads return nothing.
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? (LONGLONG)pos_
                      : origin == STREAM_SEEK_END ? (LONGLONG)GlobalSize(mem_) : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        LONGLONG to = base + move.QuadPart;
        if (to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = (ULONGLONG)to;
        if (newPos) newPos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *st, DWORD) override
    {
        if (!st) return STG_E_INVALIDPOINTER;
        // Only the type and size are filled in; names and times stay zero.
        std::memset(st, 0, sizeof(*st));
        st->type = 2;  // STGTY_STREAM
        st->cbSize.QuadPart = GlobalSize(mem_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

private:
    virtual ~HGlobalStream() = default;
    std::atomic<ULONG> refs_{1};
    HGLOBAL mem_;
    BOOL delete_;
    ULONGLONG pos_ = 0;
};

// A global memory block: a header before the bytes, so a handle finds its size and lock count.
struct GlobalBlock {
    SIZE_T size;
    LONG locks;
    DWORD magic;
};
constexpr DWORD kGlobalMagic = 0x4D4C4247;

// Treats a handle as a block header and accepts it only when the magic matches; a null handle
// gives null.
GlobalBlock *Block(HGLOBAL h)
{
    auto *b = static_cast<GlobalBlock *>(h);
    return b && b->magic == kGlobalMagic ? b : nullptr;
}

}  // namespace

extern "C" {

// The returned HRSRC is the table entry itself; a null name or type fails with
// ERROR_INVALID_PARAMETER, and a failed lookup sets Find's error.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    DWORD error = 0;
    const RCENTRY *e = lpName && lpType ? Find(hModule, lpName, lpType, &error) : nullptr;
    if (!e) SetLastError(error ? error : ERROR_INVALID_PARAMETER);
    return (HRSRC)e;
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The resource's data pointer serves as its HGLOBAL, which LockResource returns unchanged; it
    // points into the resource table, not at a GlobalBlock.
    return (HGLOBAL)((const RCENTRY *)hResInfo)->data;
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
    if (!hResInfo) return (DWORD)Fail(ERROR_INVALID_PARAMETER);
    return ((const RCENTRY *)hResInfo)->size;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (!lpBuffer) return (int)Fail(ERROR_INVALID_PARAMETER);
    DWORD error;
    // Each string is its own RT_STRING entry named by the integer ID uID.
    const RCENTRY *e = Find((HMODULE)hInstance, MAKEINTRESOURCEW(uID), RT_STRING, &error);
    if (!e) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        SetLastError(error);
        return 0;
    }
    auto *text = static_cast<LPCWSTR>(e->data);
    int len = (int)(e->size / sizeof(WCHAR));
    while (len > 0 && text[len - 1] == 0) --len;
    if (cchBufferMax == 0) {  // a read-only pointer to the resource itself
        *(LPCWSTR *)lpBuffer = text;
        return len;
    }
    // Otherwise the text is truncated to leave room for the terminator: Hello into a 4-character
    // buffer copies Hel and returns 3.
    int n = std::min(len, cchBufferMax - 1);
    std::copy(text, text + n, lpBuffer);
    lpBuffer[n] = 0;
    return n;
}

// Only IMAGE_ICON is supported, and the size and load flags are not used: the icon comes from
// LoadIconW.
HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int, int, UINT)
{
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return (HANDLE)LoadIconW(hInst, name);
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Icons from resources are shared, as with LR_SHARED: they live as long as the machine.
    return G().iconObjects.count(hIcon) || (uintptr_t)hIcon >= 0x20000 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
}

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    // A zero-byte request still allocates one data byte, so the block has its own storage while
    // GlobalSize reports 0; calloc zeroes the header, which starts locks at 0.
    auto *b = static_cast<GlobalBlock *>(std::calloc(1, sizeof(GlobalBlock) + (dwBytes ? dwBytes : 1)));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    (void)uFlags;  // the block is zeroed either way
    b->size = dwBytes;
    b->magic = kGlobalMagic;
    return b;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    GlobalBlock *b = Block(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    b->locks++;
    // The data starts right after the header; each lock adds to the count.
    return b + 1;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    GlobalBlock *b = Block(hMem);
    if (!b || b->locks == 0) {
        SetLastError(b ? ERROR_NOT_LOCKED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // TRUE while other locks remain; the last unlock returns FALSE with the last error cleared,
    // which tells it apart from a failure.
    if (--b->locks) return TRUE;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem)
{
    GlobalBlock *b = Block(hMem);
    // An invalid handle reports size 0.
    return b ? b->size : 0;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    GlobalBlock *b = Block(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    // Success returns null; failure returns hMem unchanged.
    b->magic = 0;
    std::free(b);
    return nullptr;
}

HRESULT STDAPICALLTYPE CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM *ppstm)
{
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    // A null block is replaced by a fresh zero-size one; a block that fails the magic check is
    // refused with E_INVALIDARG.
    if (!hGlobal) hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!Block(hGlobal)) return E_INVALIDARG;
    *ppstm = new HGlobalStream(hGlobal, fDeleteOnRelease);
    return S_OK;
}

}  // extern "C"
