// Draws the package's pictures with cairo: the program icon (an .ico with 16, 32 and 48 pixel images),
// and the two logos of the control panel (PNG). The files it writes are kept in the tree beside the
// resource scripts that name them; run it again (target "artwork") after changing a drawing here.
//
//   draw_artwork PANEL_ICO APPLET_ICO LOGO1_PNG LOGO2_PNG
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// Adds a closed rounded rectangle as a new sub-path, running clockwise on screen from the
// top-right corner; the caller fills or strokes it. The corners only join with straight edges when
// r is at most half of w and of h.
void RoundedRect(cairo_t *cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// The product mark: a blue rounded square with a white sound wave across it.
void DrawIcon(cairo_t *cr, int size)
{
    double s = size;
    cairo_pattern_t *fill = cairo_pattern_create_linear(0, 0, 0, s);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.18, 0.53, 0.76);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.12, 0.31, 0.55);
    // The square is inset half a pixel, and its corner radius is a fifth of the size: at 32 pixels
    // it spans 0.5 to 31.5 with radius 6.4.
    RoundedRect(cr, 0.5, 0.5, s - 1, s - 1, s * 0.2);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The stroke is never thinner than 1.5 pixels. At 16 pixels s/14 is about 1.14, so 1.5 is
    // used; at 48 it is about 3.43.
    cairo_set_line_width(cr, std::max(1.5, s / 14));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // 49 points trace one sine period from 0.18s to 0.82s. The envelope 1 - 0.4|2t - 1| is 1 in
    // the middle and 0.6 at both ends, so at t = 0.25 and s = 32, y = 32 × (0.5 - 0.26 × 0.8) ≈
    // 9.3.
    for (int i = 0; i <= 48; ++i) {
        double t = i / 48.0;
        double x = s * (0.18 + 0.64 * t);
        double y = s * (0.5 - 0.26 * std::sin(t * 2 * kPi) * (1 - std::fabs(2 * t - 1) * 0.4));
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
}

// A badge: a rounded band in two tones with a word across it and a smaller line beneath.
void DrawBadge(cairo_t *cr, int w, int h, double r1, double g1, double b1, double r2, double g2, double b2,
               const char *word, const char *line)
{
    cairo_pattern_t *fill = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(fill, 0, r1, g1, b1);
    cairo_pattern_add_color_stop_rgb(fill, 1, r2, g2, b2);
    RoundedRect(cr, 1, 1, w - 2, h - 2, h * 0.22);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    double size = h * 0.34;
    cairo_text_extents_t ext;
    // The word starts at 34% of the height (about 38 when h = 112) and shrinks one unit at a time
    // until it fits 84% of the width (201.6 when w = 240). Once the size drops below 6 it stops,
    // even if the word is still too wide.
    for (;;) {
        cairo_set_font_size(cr, size);
        cairo_text_extents(cr, word, &ext);
        if (ext.width <= w * 0.84 || size < 6) break;
        size -= 1;
    }
    // Subtracting x_bearing centres the inked glyphs rather than the pen advance.
    cairo_move_to(cr, (w - ext.width) / 2 - ext.x_bearing, h * 0.52);
    cairo_show_text(cr, word);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // The smaller line is never shrunk to fit: its size stays at 17% of the height.
    cairo_set_font_size(cr, h * 0.17);
    cairo_text_extents(cr, line, &ext);
    cairo_move_to(cr, (w - ext.width) / 2 - ext.x_bearing, h * 0.8);
    cairo_show_text(cr, line);
}

// Writes little-endian values. Put16 keeps the low 16 bits of v, low byte first, and Put32 writes
// the low half before the high one.
void Put16(std::vector<uint8_t> &out, unsigned v)
{
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One icon image as an icon file carries it: a 32-bpp bitmap (rows bottom-up, straight alpha) with
// its AND mask.
std::vector<uint8_t> IconImage(int size)
{
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t *cr = cairo_create(surface);
    DrawIcon(cr, size);
    cairo_destroy(cr);
    // The flush comes after the context is destroyed, so the drawn pixels are readable through the
    // data pointer.
    cairo_surface_flush(surface);
    const uint8_t *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // Mask rows are padded to a multiple of 4 bytes: 16 pixels take 4 bytes per row, 48 pixels
    // take 8.
    int maskStride = (size + 31) / 32 * 4;
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, (uint32_t)size);
    // The height counts the colour rows and the mask rows together. The image size covers both:
    // for 48 pixels that is 48 × 48 × 4 + 8 × 48 = 9600 bytes.
    Put32(out, (uint32_t)(size * 2));
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);
    Put32(out, (uint32_t)(size * size * 4 + maskStride * size));
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    std::vector<uint8_t> mask((size_t)maskStride * size, 0);
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            uint32_t px;
            // Reading the pixel with memcpy gives it in native order, so alpha sits at bit 24 and
            // the channels are written blue, green, red, alpha.
            std::memcpy(&px, data + y * stride + x * 4, 4);
            uint32_t a = px >> 24;
            // cairo keeps premultiplied colour; an icon file keeps it straight.
            auto channel = [&](int shift) -> uint8_t {
                uint32_t c = (px >> shift) & 0xFF;
                // Rounds to nearest and clamps at 255. For example, c = 64 and a = 128 give (64 ×
                // 255 + 64) / 128 = 128.
                return (uint8_t)(a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0);
            };
            out.push_back(channel(0));
            out.push_back(channel(8));
            out.push_back(channel(16));
            out.push_back((uint8_t)a);
            // Only fully transparent pixels set a mask bit; each byte's leftmost pixel is its high
            // bit.
            if (a == 0) mask[(size_t)(size - 1 - y) * maskStride + x / 8] |= (uint8_t)(0x80 >> (x % 8));
        }
    }
    out.insert(out.end(), mask.begin(), mask.end());
    cairo_surface_destroy(surface);
    return out;
}

bool WriteIcon(const char *path)
{
    const int sizes[] = {16, 32, 48};
    std::vector<std::vector<uint8_t>> images;
    for (int s : sizes) images.push_back(IconImage(s));
    std::vector<uint8_t> file;
    Put16(file, 0);
    Put16(file, 1);
    Put16(file, (unsigned)images.size());
    // The header is 6 bytes and each image has a 16-byte entry, so the first image starts at 6 +
    // 16 × 3 = 54.
    uint32_t offset = 6 + 16 * (uint32_t)images.size();
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back((uint8_t)sizes[i]);
        file.push_back((uint8_t)sizes[i]);
        file.push_back(0);
        file.push_back(0);
        Put16(file, 1);
        Put16(file, 32);
        Put32(file, (uint32_t)images[i].size());
        Put32(file, offset);
        offset += (uint32_t)images[i].size();
    }
    for (auto &img : images) file.insert(file.end(), img.begin(), img.end());
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // A failed close also counts as a failure, because buffered bytes may only be written at that
    // point.
    return std::fclose(f) == 0 && ok;
}

bool WriteBadge(const char *path, int w, int h, double r1, double g1, double b1, double r2, double g2, double b2,
                const char *word, const char *line)
{
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(surface);
    DrawBadge(cr, w, h, r1, g1, b1, r2, g2, b2, word, line);
    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PANEL_ICO APPLET_ICO LOGO1_PNG LOGO2_PNG\n", argv[0]);
        return 2;
    }
    // && stops at the first failure, so the files after it are not written.
    bool ok = WriteIcon(argv[1]) && WriteIcon(argv[2]) &&
              WriteBadge(argv[3], 240, 112, 0.18, 0.53, 0.76, 0.12, 0.31, 0.55, "KESTRAVO", "N-2 USB Audio") &&
              WriteBadge(argv[4], 192, 112, 0.90, 0.49, 0.13, 0.75, 0.22, 0.17, "TAMBERLIN", "Co.,Ltd.");
    if (!ok) std::fprintf(stderr, "draw_artwork: a file was not written\n");
    return ok ? 0 : 1;
}
