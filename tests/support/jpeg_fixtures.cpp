/*
 * Encodes a generated gradient through the plain libjpeg API into memory. The scan count picks the
 * path: libjpeg's sequential default, its simple progression, or the table from long_script. The
 * colours depend only on the pixel's place and the picture's size.
 */
#include "jpeg_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace bw::test {

namespace {

// One DC scan, a first scan (to one bit short) of each AC coefficient of
// each component, then the last bit of each in the same order.
std::vector<jpeg_scan_info> long_script(int scans)
{
    // The first pass gives 1 + 3 * 63 = 190 scans and the second up to 189 more, 379 in all.
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int c = 0; c < 3; ++c)
        dc.component_index[c] = c;
    script.push_back(dc);
    for (int pass = 0; pass < 2; ++pass) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 1; k < 64; ++k) {
                // Cuts off refinements only, so a request for 5 scans still gives 190 and each
                // coefficient is sent at least once.
                if (int(script.size()) >= scans && pass == 1)
                    return script;
                jpeg_scan_info s{};
                s.comps_in_scan = 1;
                s.component_index[0] = c;
                s.Ss = s.Se = k;
                // Pass 0 sends everything above the lowest bit (Al 1); pass 1 adds that bit (Ah 1,
                // Al 0).
                s.Ah = pass == 0 ? 0 : 1;
                s.Al = pass == 0 ? 1 : 0;
                script.push_back(s);
            }
        }
    }
    return script;
}

}  // namespace

QByteArray libjpeg_encode(int width, int height, int scans, bool subsampled)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    for (int c = 0; c < 3; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = (c == 0 && subsampled) ? 2 : 1;
    // Declared out here because cinfo.scan_info points into it until compression ends.
    std::vector<jpeg_scan_info> script;
    if (scans == 1) {
        jpeg_simple_progression(&cinfo);
    } else if (scans > 1) {
        script = long_script(scans);
        cinfo.scan_info = script.data();
        cinfo.num_scans = int(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (int x = 0; x < width; ++x) {
            // Red runs from 0 to 255 across the width; max() avoids a division by zero when the
            // width is 1.
            row[size_t(x) * 3] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
            row[size_t(x) * 3 + 1] = static_cast<unsigned char>(y * 255 / std::max(1u, unsigned(height - 1)));
            row[size_t(x) * 3 + 2] = 128;
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(out_size));
    // jpeg_mem_dest allocated this with malloc and leaves it to the caller; bytes holds its own
    // copy.
    free(out);
    return bytes;
}

}  // namespace bw::test
