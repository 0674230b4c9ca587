// ATL's CImage: a DIB section loaded from a stream, drawn with alpha blending. The stand-in's
// decoder reads the 32-bpp or 24-bpp pixel blocks that image resources carry here (RESOURCE_IMAGE);
// any other data fails to load.
#pragma once

#include "objbase.h"
#include "windows.h"

class CImage {
public:
    CImage() = default;
    ~CImage() { Destroy(); }
    CImage(const CImage &) = delete;
    CImage &operator=(const CImage &) = delete;

    HRESULT Load(IStream *stream);
    BOOL Create(int width, int height, int bpp, DWORD flags = 0);
    void Destroy();
    bool IsNull() const { return m_hBitmap == nullptr; }
    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    int GetBPP() const { return m_nBPP; }
    int GetPitch() const { return m_nPitch; }
    void *GetBits() { return m_pBits; }
    void *GetPixelAddress(int x, int y) { return (BYTE *)m_pBits + (LONG_PTR)y * m_nPitch + (LONG_PTR)x * (m_nBPP / 8); }
    operator HBITMAP() const { return m_hBitmap; }
    BOOL AlphaBlend(HDC hDestDC, int xDest, int yDest, int nDestWidth, int nDestHeight, int xSrc, int ySrc,
                    int nSrcWidth, int nSrcHeight, BYTE bSrcAlpha = 0xff, BYTE bBlendOp = AC_SRC_OVER) const;
    static const DWORD createAlphaChannel = 0x01;

private:
    HBITMAP m_hBitmap = nullptr;
    void *m_pBits = nullptr;  // the top row
    int m_nWidth = 0, m_nHeight = 0, m_nBPP = 0, m_nPitch = 0;
    bool m_bHasAlphaChannel = false;
};
