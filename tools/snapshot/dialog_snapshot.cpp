#include "dialog_snapshot.h"

#include <cairo.h>

#include <string>
#include <vector>

#include "standin/gui.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace snapshot {
namespace {

using standin::DrawOp;
using standin::WindowInfo;

std::string Utf8(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void Colour(cairo_t *cr, COLORREF c) { cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0); }

// A caption as the window manager shows it: "&&" is one ampersand, a single "&" underlines the next
// character (marked receives its position in the shown text).
std::u16string Mnemonics(const std::u16string &raw, std::vector<size_t> *marked)
{
    std::u16string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == u'&' && i + 1 < raw.size()) {
            ++i;
            if (raw[i] != u'&') marked->push_back(out.size());
            out += raw[i];
        } else if (raw[i] != u'&') {
            out += raw[i];
        }
    }
    return out;
}

// The dialog font's width on Windows: "MS Shell Dlg" at 8 points (an 11-pixel em) sets the 52 letters
// about 5.6 pixels wide each (its dialog base units are 6 x 13). The host's sans-serif is wider: its
// text is narrowed to that, so a line takes the room it takes on Windows.
constexpr double kWindowsLetterWidth = 5.6 / 11;  // of the em

double Narrowing(cairo_t *cr, double size)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", &ext);
    double letter = ext.x_advance / 52;
    return letter > 0 ? std::min(1.0, kWindowsLetterWidth * size / letter) : 1.0;
}

double Width(cairo_t *cr, const std::u16string &s)
{
    cairo_text_extents_t ext;
    cairo_text_extents(cr, Utf8(s).c_str(), &ext);
    return ext.x_advance;
}

// The lines of a text as DrawText sets them: split at CR LF and, with DT_WORDBREAK, broken between
// words where a line would pass the rectangle's width (a word longer than the line stays whole).
// Each line is its start in the text and its length.
std::vector<std::pair<size_t, size_t>> Lines(cairo_t *cr, const std::u16string &text, UINT format, double width)
{
    std::vector<std::pair<size_t, size_t>> out;
    bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
    size_t at = 0;
    for (;;) {
        size_t nl = text.find(u"\r\n", at);
        size_t end = nl == std::u16string::npos ? text.size() : nl;
        while (wrap && Width(cr, text.substr(at, end - at)) > width) {
            size_t cut = std::u16string::npos;
            for (size_t sp = text.find(u' ', at); sp < end; sp = text.find(u' ', sp + 1)) {
                if (cut != std::u16string::npos && Width(cr, text.substr(at, sp - at)) > width) break;
                cut = sp;
            }
            if (cut == std::u16string::npos) break;
            out.emplace_back(at, cut - at);
            at = cut + 1;
        }
        out.emplace_back(at, end - at);
        if (nl == std::u16string::npos) break;
        at = nl + 2;
    }
    return out;
}

void Text(cairo_t *cr, const std::u16string &text, const RECT &r, const LOGFONTW &f, COLORREF colour, UINT format,
          const std::vector<size_t> &underlined = {})
{
    double size = f.lfHeight ? std::abs((double)f.lfHeight) : 11.0;
    double narrowing = Narrowing(cr, size);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           f.lfWeight >= FW_BOLD ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, size * narrowing, size);
    cairo_set_font_matrix(cr, &m);
    Colour(cr, colour);
    // Each line placed by the DrawText flags.
    double y = (format & DT_VCENTER) ? (r.top + r.bottom) / 2.0 + size / 3 : r.top + size;
    for (auto [lineStart, length] : Lines(cr, text, format, r.right - r.left - 2)) {
        std::u16string line16 = text.substr(lineStart, length);
        double x = (format & DT_CENTER) ? (r.left + r.right - Width(cr, line16)) / 2 : r.left + 2;
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, Utf8(line16).c_str());
        for (size_t at : underlined) {
            if (at < lineStart || at >= lineStart + length) continue;
            double before = Width(cr, line16.substr(0, at - lineStart));
            double ch = Width(cr, line16.substr(at - lineStart, 1));
            cairo_set_line_width(cr, 1);
            cairo_move_to(cr, x + before, std::floor(y) + 2.5);
            cairo_line_to(cr, x + before + ch, std::floor(y) + 2.5);
            cairo_stroke(cr);
        }
        y += size + 3;
    }
}

void Ops(cairo_t *cr, const std::vector<DrawOp> &ops, bool enabled)
{
    for (const DrawOp &op : ops) {
        const RECT &r = op.rect;
        switch (op.kind) {
        case DrawOp::Kind::Fill:
            if (op.color == CLR_INVALID) break;
            Colour(cr, op.color);
            cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
            cairo_fill(cr);
            break;
        case DrawOp::Kind::Text:
            Text(cr, op.text, r, op.font, enabled ? op.color : RGB(109, 109, 109), op.format, op.mnemonics);
            break;
        case DrawOp::Kind::FocusRect: {
            const double dash = 1.0;
            cairo_set_dash(cr, &dash, 1, 0);
            Colour(cr, RGB(0, 0, 0));
            cairo_set_line_width(cr, 1);
            cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.right - r.left - 1, r.bottom - r.top - 1);
            cairo_stroke(cr);
            cairo_set_dash(cr, nullptr, 0, 0);
            break;
        }
        case DrawOp::Kind::Icon:
        case DrawOp::Kind::Image: {
            if (op.pixels.empty() || op.imageWidth <= 0 || op.imageHeight <= 0) break;
            int w = (int)op.imageWidth, h = (int)op.imageHeight;
            cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            unsigned char *data = cairo_image_surface_get_data(img);
            int stride = cairo_image_surface_get_stride(img);
            cairo_surface_flush(img);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const BYTE *p = &op.pixels[((size_t)y * w + x) * 4];
                    BYTE a = p[3];
                    // Icons carry straight alpha, blended images premultiplied colours (cairo's form).
                    auto c = [&](BYTE v) { return op.kind == DrawOp::Kind::Icon ? (BYTE)(v * a / 255) : v; };
                    uint32_t argb = ((uint32_t)a << 24) | ((uint32_t)c(p[2]) << 16) | ((uint32_t)c(p[1]) << 8) | c(p[0]);
                    *(uint32_t *)(data + (size_t)y * stride + x * 4) = argb;
                }
            cairo_surface_mark_dirty(img);
            cairo_save(cr);
            cairo_translate(cr, r.left, r.top);
            cairo_scale(cr, (double)(r.right - r.left) / w, (double)(r.bottom - r.top) / h);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint_with_alpha(cr, op.constantAlpha / 255.0);
            cairo_restore(cr);
            cairo_surface_destroy(img);
            break;
        }
        }
    }
}

void Frame(cairo_t *cr, const RECT &r, COLORREF c)
{
    Colour(cr, c);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.right - r.left - 1, r.bottom - r.top - 1);
    cairo_stroke(cr);
}

void Control(cairo_t *cr, HWND h)
{
    WindowInfo w = standin::DescribeWindow(h);
    if (!w.visible) return;
    std::u16string cls;
    for (char16_t c : w.className) cls += (c >= u'A' && c <= u'Z') ? (char16_t)(c + 32) : c;
    cairo_save(cr);
    cairo_translate(cr, w.rect.left, w.rect.top);
    RECT box{0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
    COLORREF text = w.enabled ? RGB(0, 0, 0) : RGB(109, 109, 109);
    if (cls == u"button") {  // group box: a frame with its caption
        RECT frame{0, 6, box.right, box.bottom};
        Frame(cr, frame, RGB(160, 160, 160));
        std::vector<size_t> marked;
        std::u16string caption = Mnemonics(w.text, &marked);
        Colour(cr, RGB(240, 240, 240));
        cairo_rectangle(cr, 6, 0, 8 + 7.0 * caption.size(), 13);
        cairo_fill(cr);
        Text(cr, caption, RECT{8, 0, box.right, 13}, w.font, text, 0, marked);
    } else if (cls == u"msctls_trackbar32") {
        int margin = 10, span = std::max<int>((int)box.right - 2 * margin, 1);
        double mid = box.bottom / 2.0;
        Colour(cr, RGB(200, 200, 200));
        cairo_rectangle(cr, margin, mid - 2, span, 4);
        cairo_fill(cr);
        int range = std::max(w.rangeMax - w.rangeMin, 1);
        double x = margin + (double)(w.position - w.rangeMin) * span / range;
        Colour(cr, w.enabled ? RGB(0, 120, 215) : RGB(180, 180, 180));
        cairo_rectangle(cr, x - 4, mid - 9, 8, 18);
        cairo_fill(cr);
    } else {
        std::vector<DrawOp> ops = standin::PaintWindow(h);
        if (cls == u"listbox") {
            Colour(cr, RGB(255, 255, 255));
            cairo_rectangle(cr, 0, 0, box.right, box.bottom);
            cairo_fill(cr);
            cairo_save(cr);
            cairo_translate(cr, 1, 1);
            Ops(cr, ops, true);
            cairo_restore(cr);
            Frame(cr, box, RGB(130, 135, 144));
        } else if (cls == u"combobox") {
            Ops(cr, ops, w.enabled);
            Frame(cr, RECT{0, 0, box.right, 21}, RGB(130, 135, 144));
        } else {
            Ops(cr, ops, w.enabled);
            if (w.style & SS_SUNKEN) Frame(cr, box, RGB(160, 160, 160));
        }
    }
    cairo_restore(cr);
}

}  // namespace

bool WriteDialogSnapshot(HWND dialog, const std::string &path)
{
    RECT client;
    if (!GetClientRect(dialog, &client)) return false;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.right, client.bottom + 24);
    cairo_t *cr = cairo_create(surface);
    // Caption bar with the window's title, then the client area as the dialog painted it.
    Colour(cr, RGB(255, 255, 255));
    cairo_paint(cr);
    WindowInfo d = standin::DescribeWindow(dialog);
    LOGFONTW caption{};
    caption.lfHeight = -12;
    Text(cr, d.text, RECT{8, 0, client.right, 24}, caption, RGB(0, 0, 0), DT_VCENTER);
    cairo_translate(cr, 0, 24);
    std::vector<DrawOp> ops;
    for (DrawOp &op : standin::PaintWindow(dialog))
        if (op.kind != DrawOp::Kind::Fill) ops.push_back(op);  // the background is drawn below
    Colour(cr, RGB(240, 240, 240));
    cairo_rectangle(cr, 0, 0, client.right, client.bottom);
    cairo_fill(cr);
    for (HWND h : standin::ChildWindows(dialog)) Control(cr, h);
    Ops(cr, ops, true);  // the logos, drawn by the dialog over its placeholders
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace snapshot

// fontconfig keeps its caches for the life of the program; they are not leaks of ours.
extern "C" __attribute__((weak, visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig\n";
}
