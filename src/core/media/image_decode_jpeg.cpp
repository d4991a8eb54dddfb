#include "core/media/image_decode_jpeg.h"

#include "core/base/fault_points.h"

#include <QIODevice>

#include <algorithm>
#include <optional>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace bw {

namespace {

// Reads of the file go through this buffer; the file itself is never mapped.
constexpr size_t READ_CHUNK = 256 * 1024;
// Tables, row buffers and the read buffer, beside what the image itself takes.
constexpr qint64 JPEG_FIXED_BYTES = 8LL << 20;

// EXIF orientation (1..8) from an APP1 segment; 1 when absent or unreadable.
int exif_orientation(const unsigned char *data, size_t size)
{
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return 1;
    const unsigned char *tiff = data + 6;
    const size_t n = size - 6;
    bool le;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        le = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        le = false;
    else
        return 1;
    auto u16 = [&](size_t at) -> unsigned {
        return le ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
    };
    auto u32 = [&](size_t at) -> size_t {
        return le ? size_t(u16(at)) | size_t(u16(at + 2)) << 16 : size_t(u16(at)) << 16 | size_t(u16(at + 2));
    };
    const size_t ifd = u32(4);
    if (ifd + 2 > n)
        return 1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        if (e + 12 > n)
            break;
        if (u16(e) == 0x0112) {
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 1;
        }
    }
    return 1;
}

struct FileSource {
    jpeg_source_mgr pub;
    QIODevice *file = nullptr;
    std::vector<JOCTET> buffer;
};

// Everything a longjmp may leave half done lives here, on the heap, so that
// nothing in the jumping frame changes after setjmp.
struct JpegJob {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    std::jmp_buf jump;
    jpeg_progress_mgr progress{};
    FileSource source;
    const JpegRequest *request = nullptr;
    bool cmyk = false;
    // The output row being decoded at the first fault; none before one.
    std::optional<JDIMENSION> fault_row;
    JpegPixels out;
};

JpegJob &job_of(j_common_ptr cinfo)
{
    return *static_cast<JpegJob *>(cinfo->client_data);
}

[[noreturn]] void stop(JpegJob &job, DecodeFailure failure)
{
    if (job.out.failure == DecodeFailure::None)
        job.out.failure = failure;
    std::longjmp(job.jump, 1);
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo)
{
    stop(job_of(cinfo), DecodeFailure::Damaged);
}

// A warning is damaged data (a cut, a stray marker, a bogus progression).
// The sort refuses such a photo at the first one rather than decoding it to
// the end; a viewer goes on and shows what there is.
void jpeg_message(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    ++cinfo->err->num_warnings;
    JpegJob &job = job_of(cinfo);
    if (job.request->damaged == DamagedJpeg::Refuse)
        stop(job, DecodeFailure::Damaged);
    // A file of several scans is read whole before its first row comes out
    // (row 0 then): its picture cannot be told good above a line.
    if (!job.fault_row)
        job.fault_row = reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline;
}

// Called between rows and scans: a file of thousands of scans takes minutes
// and hundreds of megabytes while each adds nothing a detector could see.
void jpeg_progress(j_common_ptr cinfo)
{
    JpegJob &job = job_of(cinfo);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_JPEG_SCANS)
        stop(job, DecodeFailure::TooManyScans);
    const std::function<bool()> *cancelled = job.request->cancelled;
    if (cancelled && *cancelled && (*cancelled)())
        stop(job, DecodeFailure::Cancelled);
}

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo)
{
    auto *src = reinterpret_cast<FileSource *>(cinfo->src);
    const qint64 n = src->file->read(reinterpret_cast<char *>(src->buffer.data()), qint64(src->buffer.size()));
    if (n <= 0) {
        // The file ends early, or shrank while it was read (a card pulled, a
        // sync tool rewriting it): an end marker and a warning, as libjpeg's
        // own sources do.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = JOCTET(0xFF);
        src->buffer[1] = JOCTET(JPEG_EOI);
        src->pub.next_input_byte = src->buffer.data();
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->pub.next_input_byte = src->buffer.data();
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *src = cinfo->src;
    while (count > long(src->bytes_in_buffer)) {
        count -= long(src->bytes_in_buffer);
        source_fill(cinfo);
    }
    if (count > 0) {
        src->next_input_byte += count;
        src->bytes_in_buffer -= size_t(count);
    }
}

void use_file_source(JpegJob &job, QIODevice &file)
{
    FileSource &s = job.source;
    s.file = &file;
    s.buffer.resize(READ_CHUNK);
    s.pub.init_source = source_init;
    s.pub.fill_input_buffer = source_fill;
    s.pub.skip_input_data = source_skip;
    s.pub.resync_to_restart = jpeg_resync_to_restart;
    s.pub.term_source = source_term;
    s.pub.bytes_in_buffer = 0;
    s.pub.next_input_byte = nullptr;
    job.cinfo.src = &s.pub;
}

// Reads the header and the EXIF orientation; false when the photo is too large to decode.
bool read_jpeg_header(JpegJob &job)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);

    job.out.stored_full = cv::Size(int(cinfo.image_width), int(cinfo.image_height));
    if (qint64(cinfo.image_width) * qint64(cinfo.image_height) > MAX_PHOTO_PIXELS) {
        job.out.failure = DecodeFailure::TooManyPixels;
        return false;
    }
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) {
            job.out.orientation = exif_orientation(m->data, m->data_length);
            break;
        }
    }
    return true;
}

// Chooses a DCT scale so that the longer side stays at least max_side.
void choose_output(JpegJob &job)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    job.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = job.cmyk ? JCS_CMYK : JCS_EXT_BGR;
    const int max_side = job.request->max_side;
    if (max_side > 0) {
        const unsigned longer = std::max(cinfo.image_width, cinfo.image_height);
        unsigned denom = 8;
        while (denom > 1 && (longer + denom - 1) / denom < unsigned(max_side))
            denom /= 2;
        cinfo.scale_num = 1;
        cinfo.scale_denom = denom;
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo);
}

// What the decode will hold: the coefficients of the whole image when the
// file has several scans (progressive ones do), the output, and one more
// output-sized image for the turn, the colour conversion or the reduction.
qint64 memory_needed(JpegJob &job)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    qint64 bytes = JPEG_FIXED_BYTES;
    if (jpeg_has_multiple_scans(&cinfo)) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            const jpeg_component_info &comp = cinfo.comp_info[c];
            bytes += qint64(comp.width_in_blocks) * qint64(comp.height_in_blocks) * DCTSIZE2 * qint64(sizeof(JCOEF));
        }
    }
    const qint64 output = qint64(cinfo.output_width) * qint64(cinfo.output_height) * (job.cmyk ? 4 : 3);
    return bytes + 2 * output;
}

bool take_memory(JpegJob &job, DecodeMemoryShare &memory)
{
    const qint64 needed = memory_needed(job);
    if (needed > decode_memory_budget()) {
        job.out.failure = DecodeFailure::TooMuchMemory;
        return false;
    }
    if (!memory.take(needed, job.request->cancelled)) {
        job.out.failure = DecodeFailure::Cancelled;
        return false;
    }
    return true;
}

void read_jpeg_pixels(JpegJob &job)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    jpeg_start_decompress(&cinfo);
    job.out.stored.create(int(cinfo.output_height), int(cinfo.output_width), job.cmyk ? CV_8UC4 : CV_8UC3);
    fault_point("jpeg-rows");
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = job.out.stored.ptr<unsigned char>(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
}

// Adobe writes CMYK JPEGs inverted, which is what libjpeg hands over.
cv::Mat inverted_cmyk_to_bgr(const cv::Mat &cmyk)
{
    cv::Mat bgr(cmyk.rows, cmyk.cols, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y) {
        const unsigned char *s = cmyk.ptr<unsigned char>(y);
        unsigned char *d = bgr.ptr<unsigned char>(y);
        for (int x = 0; x < bgr.cols; ++x, s += 4, d += 3) {
            const unsigned k = s[3];
            d[0] = static_cast<unsigned char>(s[2] * k / 255);
            d[1] = static_cast<unsigned char>(s[1] * k / 255);
            d[2] = static_cast<unsigned char>(s[0] * k / 255);
        }
    }
    return bgr;
}

void run_jpeg(JpegJob &job, QIODevice &file, DecodeMemoryShare &memory)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    cinfo.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = jpeg_fail;
    job.errors.emit_message = jpeg_message;
    if (setjmp(job.jump)) {
        if (job.out.failure == DecodeFailure::None)
            job.out.failure = DecodeFailure::Damaged;
        job.out.stored.release();
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.client_data = &job;
    // Beyond this libjpeg gives up instead of growing; the share above is
    // what bounds the decodes together.
    cinfo.mem->max_memory_to_use = long(decode_memory_budget());
    job.progress.progress_monitor = jpeg_progress;
    cinfo.progress = &job.progress;
    use_file_source(job, file);
    if (read_jpeg_header(job)) {
        choose_output(job);
        if (take_memory(job, memory))
            read_jpeg_pixels(job);
    }
    // A cut or corrupt file still yields a picture, filled with grey where
    // data was missing, when a viewer asked to keep it.
    if (job.out.failure == DecodeFailure::None && job.errors.num_warnings > 0) {
        job.out.damaged = true;
        // The rows handed out before the fault came from the data before it.
        const double rows = std::max<JDIMENSION>(1, cinfo.output_height);
        job.out.read_share = job.fault_row ? std::min(1.0, *job.fault_row / rows) : 0.0;
        if (job.request->damaged == DamagedJpeg::Partial && job.out.read_share < MIN_PARTIAL_SHARE) {
            job.out.failure = DecodeFailure::Damaged;
            job.out.stored.release();
        }
    }
    jpeg_destroy_decompress(&cinfo);
    if (job.cmyk && !job.out.stored.empty())
        job.out.stored = inverted_cmyk_to_bgr(job.out.stored);
}

}  // namespace

JpegPixels decode_jpeg_file(QIODevice &file, const JpegRequest &request, DecodeMemoryShare &memory)
{
    auto job = std::make_unique<JpegJob>();
    job->request = &request;
    run_jpeg(*job, file, memory);
    return std::move(job->out);
}

}  // namespace bw
