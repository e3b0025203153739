// Draws the application icons: an eclipse (a dark disc over a warm corona) on a
// rounded square, at 16 to 256 px, plus the bundle's .ico and .icns files that
// hold the same PNG images. Run by tools/icons/generate.sh; the results are
// committed under icons/.
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Fills a dark rounded square, then a warm radial corona, then a near-black disc over it; e.g. at
// 256 px the corner radius is 46.08, the disc radius 76.8 and the corona fades out by 119.04.
static void draw(cairo_t* cr, int size) {
    double s = size;
    double r = s * 0.18;
    // Starting a new sub-path keeps the first arc from being joined to any earlier current point.
    cairo_new_sub_path(cr);
    // The four quarter arcs go clockwise from the top-right corner, and cairo joins them with
    // straight edges.
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.067, 0.075, 0.102);
    cairo_fill(cr);

    double cx = s * 0.5, cy = s * 0.5, disc = s * 0.30;
    cairo_pattern_t* corona = cairo_pattern_create_radial(cx, cy, disc * 0.9, cx, cy, disc * 1.55);
    cairo_pattern_add_color_stop_rgba(corona, 0.0, 0.98, 0.80, 0.52, 1.0);
    cairo_pattern_add_color_stop_rgba(corona, 0.35, 0.93, 0.55, 0.30, 0.75);
    cairo_pattern_add_color_stop_rgba(corona, 1.0, 0.93, 0.55, 0.30, 0.0);
    cairo_set_source(cr, corona);
    // The fill circle (1.6 × disc) is a little wider than the last color stop (1.55 × disc), where
    // alpha is already zero.
    cairo_arc(cr, cx, cy, disc * 1.6, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(corona);

    cairo_set_source_rgb(cr, 0.04, 0.045, 0.06);
    // The disc is moved right and up (8.96 and 5.12 px at 256), so more corona shows on the lower
    // left.
    cairo_arc(cr, cx + s * 0.035, cy - s * 0.02, disc, 0, 2 * M_PI);
    cairo_fill(cr);
}

// Returns the whole file in a malloc'd buffer, sized with fseek/ftell, that the caller frees; NULL
// when it cannot be opened or is read short.
static unsigned char* read_file(const char* path, long* n) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = malloc(*n);
    if (fread(data, 1, *n, f) != (size_t)*n) { fclose(f); free(data); return NULL; }
    fclose(f);
    return data;
}

// ICO fields are little-endian; put32be gives the big-endian order that ICNS uses.
static void put16(FILE* f, unsigned v) { fputc(v & 255, f); fputc(v >> 8, f); }
static void put32(FILE* f, unsigned v) { put16(f, v & 65535); put16(f, v >> 16); }
static void put32be(FILE* f, unsigned v) { fputc(v >> 24, f); fputc((v >> 16) & 255, f); fputc((v >> 8) & 255, f); fputc(v & 255, f); }

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : "icons";
    const int sizes[] = {16, 32, 48, 64, 128, 256};
    char path[512];
    for (int i = 0; i < 6; ++i) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sizes[i], sizes[i]);
        cairo_t* cr = cairo_create(surface);
        draw(cr, sizes[i]);
        cairo_destroy(cr);
        snprintf(path, sizeof path, "%s/%dx%d.png", dir, sizes[i], sizes[i]);
        // The output directory must already exist, or the write fails and the program exits with
        // 1.
        if (cairo_surface_write_to_png(surface, path) != CAIRO_STATUS_SUCCESS) return 1;
        if (sizes[i] == 256) {
            snprintf(path, sizeof path, "%s/128x128@2x.png", dir);
            cairo_surface_write_to_png(surface, path);
        }
        cairo_surface_destroy(surface);
    }
    // icon.ico: six PNG images, 16 to 256 px, in that order.
    snprintf(path, sizeof path, "%s/icon.ico", dir);
    FILE* ico = fopen(path, "wb");
    // ICO header: reserved 0, type 1 (icon), six images.
    put16(ico, 0); put16(ico, 1); put16(ico, 6);
    // Image data starts after the 6-byte header and six 16-byte directory entries, at byte 102.
    unsigned char* pngs[6]; long lens[6]; unsigned offset = 6 + 16 * 6;
    for (int i = 0; i < 6; ++i) {
        snprintf(path, sizeof path, "%s/%dx%d.png", dir, sizes[i], sizes[i]);
        pngs[i] = read_file(path, &lens[i]);
        if (!pngs[i]) return 1;
        // A width or height byte of 0 stands for 256, which does not fit in a byte.
        fputc(sizes[i] == 256 ? 0 : sizes[i], ico); fputc(sizes[i] == 256 ? 0 : sizes[i], ico);
        // Then color count 0, reserved 0, one plane and 32 bits per pixel.
        fputc(0, ico); fputc(0, ico); put16(ico, 1); put16(ico, 32);
        put32(ico, lens[i]); put32(ico, offset);
        offset += lens[i];
    }
    // The PNGs follow in entry order, so each one lands at the offset its entry recorded.
    for (int i = 0; i < 6; ++i) fwrite(pngs[i], 1, lens[i], ico);
    fclose(ico);
    // icon.icns: PNG entries icp4 (16), icp5 (32), icp6 (64), ic07 (128), ic08 (256).
    const char* types[] = {"icp4", "icp5", NULL, "icp6", "ic07", "ic08"};
    // Total is the 8-byte file header plus, for each included image, an 8-byte entry header and
    // its PNG.
    unsigned total = 8;
    for (int i = 0; i < 6; ++i) if (types[i]) total += 8 + lens[i];
    snprintf(path, sizeof path, "%s/icon.icns", dir);
    FILE* icns = fopen(path, "wb");
    fwrite("icns", 1, 4, icns); put32be(icns, total);
    for (int i = 0; i < 6; ++i) {
        if (!types[i]) continue;
        // Each entry's length counts its own 8-byte header.
        fwrite(types[i], 1, 4, icns); put32be(icns, 8 + lens[i]);
        fwrite(pngs[i], 1, lens[i], icns);
    }
    fclose(icns);
    for (int i = 0; i < 6; ++i) free(pngs[i]);
    return 0;
}
