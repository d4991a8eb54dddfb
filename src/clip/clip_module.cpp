// The clip decoding module: FFmpeg's demuxers and decoders behind the C
// functions of core/media/clip_abi.h. FFmpeg directly rather than through
// OpenCV's video I/O, which decodes and converts a frame at whatever size it
// turns out to have before its caller can look at it.

#include "core/media/clip_abi.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#define BW_CLIP_EXPORT extern "C" __declspec(dllexport)
#else
#define BW_CLIP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A seek pays once the gap is beyond what decoding through costs: at one
// frame a second from 30 frames/s it halved the sampling time of 720p MPEG-4
// and MJPEG clips against decoding through.
constexpr long long SEEK_MIN_GAP = 20;
// Reading a container's headers, and the first frames that tell its stream's
// parameters, stops after this: a hostile index must not hold a sort.
constexpr int OPEN_SECONDS = 10;
// Damaged packets in a row before the rest of a clip is given up.
constexpr int MAX_DECODE_ERRORS = 64;
// Frame threads each hold frames of their own; the decode memory estimate
// in core/media/clip_decode.cpp was measured with two to four.
constexpr int MAX_THREADS = 4;

using Clock = std::chrono::steady_clock;

void set_detail(bw_clip_info *info, const char *text)
{
    std::snprintf(info->detail, sizeof info->detail, "%s", text);
}

void copy_text(char *dst, size_t size, const char *src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

// FFmpeg reports every damaged packet on stderr, where it would cut through
// our own output; our callers report a clip's failure in their own words.
void quiet_ffmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void *, int, const char *, va_list) {});
    });
}

struct Deadline {
    Clock::time_point end = Clock::time_point::max();
    static int passed(void *opaque) { return Clock::now() > static_cast<Deadline *>(opaque)->end ? 1 : 0; }
};

struct Input {
    AVFormatContext *ic = nullptr;
    Deadline deadline;

    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input()
    {
        if (ic)
            avformat_close_input(&ic);
    }

    // Headers are read within OPEN_SECONDS; the caller lifts the deadline
    // once it decodes.
    bool open(const char *path)
    {
        deadline.end = Clock::now() + std::chrono::seconds(OPEN_SECONDS);
        ic = avformat_alloc_context();
        if (!ic)
            return false;
        ic->interrupt_callback.callback = &Deadline::passed;
        ic->interrupt_callback.opaque = &deadline;
        // Frees the context on failure.
        return avformat_open_input(&ic, path, nullptr, nullptr) >= 0;
    }
};

struct FrameSize {
    int width = 0;
    int height = 0;
    long long pixels() const { return (long long)width * height; }
};

// A JPEG's frame header (SOFn), as an MJPEG packet carries it.
FrameSize jpeg_frame_size(const uint8_t *p, int n)
{
    int i = 0;
    while (i + 1 < n && !(p[i] == 0xFF && p[i + 1] == 0xD8))
        ++i;
    i += 2;
    while (i + 8 < n) {
        if (p[i] != 0xFF || p[i + 1] == 0xFF) {
            ++i;
            continue;
        }
        const int marker = p[i + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            i += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            break;
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof)
            return FrameSize{(p[i + 7] << 8) | p[i + 8], (p[i + 5] << 8) | p[i + 6]};
        const int length = (p[i + 2] << 8) | p[i + 3];
        if (length < 2)
            break;
        i += 2 + length;
    }
    return {};
}

// The picture size a packet's own headers state, read without a decoder:
// the codec's parser (H.264, HEVC, MPEG-4 parse their sequence headers) or
// a JPEG frame header. Nothing when neither tells.
FrameSize coded_size(const AVCodecParameters *par, AVPacket *pkt)
{
    if (par->codec_id == AV_CODEC_ID_MJPEG)
        return jpeg_frame_size(pkt->data, pkt->size);
    AVCodecParserContext *parser = av_parser_init(par->codec_id);
    if (!parser)
        return {};
    FrameSize out;
    AVCodecContext *cc = avcodec_alloc_context3(nullptr);
    if (cc && avcodec_parameters_to_context(cc, par) >= 0) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t *data = nullptr;
        int size = 0;
        av_parser_parse2(parser, cc, &data, &size, pkt->data, pkt->size, pkt->pts, pkt->dts, pkt->pos);
        out = FrameSize{parser->width, parser->height};
    }
    avcodec_free_context(&cc);
    av_parser_close(parser);
    return out.width > 0 && out.height > 0 ? out : FrameSize{};
}

// The first frame size the stream's packets state, from its first few.
FrameSize first_coded_size(AVFormatContext *ic, int stream)
{
    AVPacket *pkt = av_packet_alloc();
    FrameSize out;
    int seen = 0;
    while (pkt && seen < 8 && av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == stream) {
            ++seen;
            out = coded_size(ic->streams[stream]->codecpar, pkt);
        }
        av_packet_unref(pkt);
        if (out.width > 0)
            break;
    }
    av_packet_free(&pkt);
    return out;
}

// The most pixels the decoder may allocate for frames of the accepted size:
// decoders round the size up to their block and alignment (H.264's 1088
// lines for 1080, widths to 64), and that much belongs to the same share.
long long decoder_pixel_limit(const FrameSize &accepted)
{
    return (long long)(accepted.width + 128) * (accepted.height + 32);
}

// Clockwise quarter turns the container asks for (phones store upright
// video turned); FFmpeg's angle is counter-clockwise.
int quarter_turns(const AVStream *st)
{
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (!std::isfinite(angle))
        return 0;
    return int(((-std::lround(angle / 90.0)) % 4 + 4) % 4);
}

// Whether the clip is decoded at this frame size; the receiver has a say.
bool size_accepted(const bw_clip_request &req, bw_clip_info &info, const FrameSize &size)
{
    info.width = size.width;
    info.height = size.height;
    if (size.pixels() > req.max_pixels) {
        info.status = BW_CLIP_REFUSED;
        set_detail(&info, "frame size above the limit");
        return false;
    }
    if (req.on_size && !req.on_size(req.ctx, size.width, size.height)) {
        info.status = BW_CLIP_REFUSED;
        set_detail(&info, "frame size refused before decoding");
        return false;
    }
    return true;
}

class Decoder {
public:
    Decoder(AVFormatContext *ic, int stream) : m_ic(ic), m_stream(stream), m_st(ic->streams[stream]) {}
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder()
    {
        sws_freeContext(m_sws);
        av_frame_free(&m_kept);
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        avcodec_free_context(&m_cc);
    }

    // A frame above max_pixels is refused by the decoder before it allocates
    // anything for it.
    bool open(long long max_pixels)
    {
        const AVCodec *codec = avcodec_find_decoder(m_st->codecpar->codec_id);
        if (!codec)
            return false;
        m_cc = avcodec_alloc_context3(codec);
        if (!m_cc || avcodec_parameters_to_context(m_cc, m_st->codecpar) < 0)
            return false;
        m_cc->max_pixels = max_pixels;
        m_cc->pkt_timebase = m_st->time_base;
        m_cc->thread_count = std::clamp(av_cpu_count(), 1, MAX_THREADS);
        m_frame = av_frame_alloc();
        m_kept = av_frame_alloc();
        m_pkt = av_packet_alloc();
        return m_frame && m_kept && m_pkt && avcodec_open2(m_cc, codec, nullptr) >= 0;
    }

    // The next frame into frame(); false at the end of the data, or when
    // packets kept failing to decode.
    bool next()
    {
        for (;;) {
            const int r = avcodec_receive_frame(m_cc, m_frame);
            if (r >= 0) {
                m_errors = 0;
                return true;
            }
            if (r == AVERROR_EOF || m_draining)
                return false;
            if (r != AVERROR(EAGAIN)) {
                if (++m_errors > MAX_DECODE_ERRORS)
                    return false;
                continue;
            }
            if (!feed())
                return false;
        }
    }

    const AVFrame *frame() const { return m_frame; }
    // Keeps the current frame past the next decode (a reference, no copy).
    void keep()
    {
        av_frame_unref(m_kept);
        av_frame_ref(m_kept, m_frame);
    }
    const AVFrame *kept() const { return m_kept->data[0] ? m_kept : nullptr; }

    // Seconds from the stream's start; negative when the frame has no time.
    double time_of(const AVFrame *f) const
    {
        int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (ts == AV_NOPTS_VALUE)
            return -1.0;
        const int64_t start = m_st->start_time != AV_NOPTS_VALUE ? m_st->start_time : 0;
        return double(ts - start) * av_q2d(m_st->time_base);
    }

    // To the key frame at or before `seconds`.
    bool seek(double seconds)
    {
        const double tb = av_q2d(m_st->time_base);
        if (!(tb > 0))
            return false;
        const int64_t start = m_st->start_time != AV_NOPTS_VALUE ? m_st->start_time : 0;
        if (av_seek_frame(m_ic, m_stream, start + int64_t(std::llround(seconds / tb)), AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        avcodec_flush_buffers(m_cc);
        m_draining = false;
        m_errors = 0;
        return true;
    }

    long long pixel_limit() const { return m_cc->max_pixels; }

    // 8-bit B,G,R at the frame's own size, as the decoder's colour
    // description says.
    bool convert(const AVFrame *f, cv::Mat &bgr)
    {
        m_sws = sws_getCachedContext(m_sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!m_sws)
            return false;
        if (f->colorspace != AVCOL_SPC_UNSPECIFIED &&
            (f->color_range == AVCOL_RANGE_MPEG || f->color_range == AVCOL_RANGE_JPEG)) {
            const int *coefficients = sws_getCoefficients(f->colorspace);
            sws_setColorspaceDetails(m_sws, coefficients, f->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 0,
                                     0, 1 << 16, 1 << 16);
        }
        bgr.create(f->height, f->width, CV_8UC3);
        uint8_t *dst[4] = {bgr.data, nullptr, nullptr, nullptr};
        const int dst_stride[4] = {int(bgr.step[0]), 0, 0, 0};
        return sws_scale(m_sws, f->data, f->linesize, 0, f->height, dst, dst_stride) == f->height;
    }

private:
    // One packet of the stream into the decoder, or the end of the data.
    bool feed()
    {
        for (;;) {
            if (av_read_frame(m_ic, m_pkt) < 0) {
                m_draining = true;
                avcodec_send_packet(m_cc, nullptr);
                return true;
            }
            if (m_pkt->stream_index != m_stream) {
                av_packet_unref(m_pkt);
                continue;
            }
            const int r = avcodec_send_packet(m_cc, m_pkt);
            av_packet_unref(m_pkt);
            if (r < 0 && r != AVERROR(EAGAIN) && ++m_errors > MAX_DECODE_ERRORS)
                return false;
            return true;
        }
    }

    AVFormatContext *m_ic;
    int m_stream;
    AVStream *m_st;
    AVCodecContext *m_cc = nullptr;
    AVFrame *m_frame = nullptr;
    AVFrame *m_kept = nullptr;
    AVPacket *m_pkt = nullptr;
    SwsContext *m_sws = nullptr;
    int m_errors = 0;
    bool m_draining = false;
};

class Sampler {
public:
    Sampler(Decoder &decoder, int turns, const bw_clip_request &req, bw_clip_info &info)
        : m_dec(decoder), m_req(req), m_info(info), m_turns(turns)
    {
    }

    // False when the receiver asked to stop or the frame cannot be delivered.
    bool deliver(const AVFrame *f, double time)
    {
        // The decoder holds frames to its limit; this keeps a stream that
        // changes size mid-way from being converted beyond it all the same.
        if ((long long)f->width * f->height > m_dec.pixel_limit() || f->width <= 0 || f->height <= 0) {
            m_info.truncated = 1;
            return false;
        }
        cv::Mat frame;
        if (!m_dec.convert(f, frame)) {
            m_info.truncated = 1;
            return false;
        }
        ++m_delivered;
        const int side = std::max(frame.cols, frame.rows);
        if (m_req.max_side > 0 && side > m_req.max_side) {
            const double k = double(m_req.max_side) / side;
            const cv::Size size(std::max(1, int(std::lround(frame.cols * k))), std::max(1, int(std::lround(frame.rows * k))));
            cv::Mat reduced;
            cv::resize(frame, reduced, size, 0, 0, cv::INTER_AREA);
            frame = reduced;
        }
        if (m_turns) {
            cv::Mat turned;
            cv::rotate(frame, turned, m_turns == 1 ? cv::ROTATE_90_CLOCKWISE
                                      : m_turns == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            frame = turned;
        }
        return m_req.on_frame(m_req.ctx, time, frame.cols, frame.rows, frame.step[0], frame.data) != 0;
    }

    int delivered() const { return m_delivered; }

    // Frame indices to show, ascending and distinct.
    std::vector<long long> plan(long long count, double fps) const
    {
        std::vector<long long> idx;
        const long long last = count - 1;
        if (m_req.times && m_req.n_times > 0) {
            for (int i = 0; i < m_req.n_times; ++i)
                idx.push_back(std::clamp<long long>(std::llround(m_req.times[i] * fps), 0, last));
        } else {
            const int max_frames = std::max(1, m_req.max_frames);
            const double duration = count / fps;
            double step = std::max(m_req.interval > 0 ? m_req.interval : 1.0, 1.0 / fps);
            if (max_frames > 1)
                step = std::max(step, duration / (max_frames - 1));
            for (int k = 0; k < max_frames - 1; ++k) {
                const long long i = std::llround(k * step * fps);
                if (i >= last)
                    break;
                idx.push_back(i);
            }
            if (max_frames > 1 || idx.empty())
                idx.push_back(last);
        }
        std::sort(idx.begin(), idx.end());
        idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
        return idx;
    }

    // Decodes through short gaps and seeks over long ones. A clip whose data
    // ends early keeps what was read; when only the last planned frame is
    // missing (headers overstate the count), the last frame that decodes
    // stands in for it.
    void run_indexed(long long count, double fps)
    {
        const std::vector<long long> targets = plan(count, fps);
        long long pos = -1;  // index of the frame decoded last
        for (size_t k = 0; k < targets.size(); ++k) {
            const long long target = targets[k];
            const bool is_last = k + 1 == targets.size() && target == count - 1;
            if (target - pos > SEEK_MIN_GAP && m_dec.seek(double(target) / fps))
                pos = -1;
            const long long after = pos;
            bool found = false;
            long long kept_index = -1;
            while (m_dec.next()) {
                const double t = m_dec.time_of(m_dec.frame());
                pos = t >= 0 ? std::llround(t * fps) : pos + 1;
                if (pos >= target) {
                    found = true;
                    break;
                }
                if (is_last && pos > after) {
                    m_dec.keep();
                    kept_index = pos;
                }
            }
            if (!found) {
                if (is_last && m_dec.kept() && kept_index > (k ? targets[k - 1] : -1)) {
                    m_info.duration = std::max(m_info.duration, double(kept_index + 1) / fps);
                    deliver(m_dec.kept(), double(kept_index) / fps);
                    return;
                }
                m_info.truncated = 1;
                return;
            }
            if (!deliver(m_dec.frame(), double(target) / fps))
                return;
        }
    }

    // No usable frame count or rate (a broken index): reads straight through,
    // timing frames by their time stamps, until the frame limit.
    void run_sequential()
    {
        const double interval = m_req.interval > 0 ? m_req.interval : 1.0;
        const int max_frames = std::max(1, m_req.max_frames);
        double next = 0.0;
        int explicit_k = 0;
        double t = 0.0;
        while (m_dec.next()) {
            const double ft = m_dec.time_of(m_dec.frame());
            t = ft >= 0 ? ft : t;
            bool want;
            if (m_req.times && m_req.n_times > 0) {
                want = explicit_k < m_req.n_times && t + 1e-6 >= m_req.times[explicit_k];
                while (explicit_k < m_req.n_times && t + 1e-6 >= m_req.times[explicit_k])
                    ++explicit_k;
            } else {
                want = t + 1e-6 >= next;
            }
            if (!want)
                continue;
            if (!deliver(m_dec.frame(), t))
                return;
            next = t + interval;
            if (m_delivered >= max_frames || (m_req.times && explicit_k >= m_req.n_times))
                break;
        }
        m_info.duration = std::max(m_info.duration, t);
    }

private:
    Decoder &m_dec;
    const bw_clip_request &m_req;
    bw_clip_info &m_info;
    int m_turns;
    int m_delivered = 0;
};

const char *tag(const AVFormatContext *ic, const AVStream *st, const char *key)
{
    for (const AVDictionary *dict : {ic->metadata, st ? st->metadata : nullptr}) {
        const AVDictionaryEntry *e = dict ? av_dict_get(dict, key, nullptr, 0) : nullptr;
        if (e && e->value && *e->value)
            return e->value;
    }
    return nullptr;
}

double duration_of(const AVFormatContext *ic, const AVStream *st)
{
    double seconds = ic->duration > 0 ? double(ic->duration) / AV_TIME_BASE : 0.0;
    if (!(seconds > 0) && st && st->duration > 0)
        seconds = double(st->duration) * av_q2d(st->time_base);
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

int decode(const char *path, const bw_clip_request &req, bw_clip_info &info)
{
    Input in;
    if (!in.open(path)) {
        info.status = BW_CLIP_CANNOT_OPEN;
        set_detail(&info, "the container could not be read");
        return info.status;
    }
    AVFormatContext *ic = in.ic;
    // The container's own header first: a giant size there is refused
    // without starting a decoder at all.
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters *par = ic->streams[i]->codecpar;
        if (ic->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;  // a cover picture, never sampled
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (long long)par->width * par->height > req.max_pixels) {
            size_accepted(req, info, FrameSize{par->width, par->height});
            return info.status;
        }
    }
    // The stream's parameters, from decoders that refuse any frame above the
    // limit: a header can understate the frames' size.
    std::vector<AVDictionary *> options(ic->nb_streams, nullptr);
    for (AVDictionary *&o : options) {
        av_dict_set_int(&o, "max_pixels", req.max_pixels, 0);
        av_dict_set(&o, "threads", "1", 0);
    }
    avformat_find_stream_info(ic, options.empty() ? nullptr : options.data());
    for (AVDictionary *&o : options)
        av_dict_free(&o);
    const int stream = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        info.status = BW_CLIP_CANNOT_OPEN;
        set_detail(&info, "no video stream");
        return info.status;
    }
    AVStream *st = ic->streams[stream];
    const FrameSize size{st->codecpar->width, st->codecpar->height};
    if (size.width <= 0 || size.height <= 0 || st->codecpar->format < 0) {
        // Not one frame decoded within the limit: the frames' own headers
        // tell a frame too large from a damaged one.
        const FrameSize coded = first_coded_size(ic, stream);
        if (coded.pixels() > req.max_pixels) {
            size_accepted(req, info, coded);
            return info.status;
        }
        info.width = coded.width;
        info.height = coded.height;
        info.status = BW_CLIP_NO_FRAMES;
        set_detail(&info, "no frame decodes within the size limit");
        return info.status;
    }
    if (!size_accepted(req, info, size))
        return info.status;
    // Decoding takes as long as the clip is; the deadline was for its headers.
    in.deadline.end = Clock::time_point::max();

    Decoder decoder(ic, stream);
    if (!decoder.open(std::min(decoder_pixel_limit(size), req.max_pixels))) {
        info.status = BW_CLIP_NO_FRAMES;
        set_detail(&info, "no decoder for the video stream");
        return info.status;
    }
    double fps = av_q2d(st->avg_frame_rate);
    if (!(fps > 0))
        fps = av_q2d(av_guess_frame_rate(ic, st, nullptr));
    if (!(fps > 0) && av_q2d(st->time_base) > 0)
        fps = 1.0 / av_q2d(st->time_base);
    const double duration = duration_of(ic, st);
    const double count = st->nb_frames > 0 ? double(st->nb_frames) : std::floor(duration * fps + 0.5);
    const bool indexed = std::isfinite(fps) && fps > 0.5 && fps < 1000 && std::isfinite(count) && count >= 1 &&
                         count < 1e8;
    const int turns = quarter_turns(st);
    if (turns % 2)
        std::swap(info.width, info.height);
    Sampler sampler(decoder, turns, req, info);
    if (indexed) {
        info.duration = count / fps;
        sampler.run_indexed((long long)count, fps);
    } else {
        sampler.run_sequential();
    }
    if (sampler.delivered() == 0) {
        info.status = BW_CLIP_NO_FRAMES;
        set_detail(&info, "no frame could be decoded");
    }
    return info.status;
}

}  // namespace

BW_CLIP_EXPORT int bw_clip_decode(const char *path, const bw_clip_request *req, bw_clip_info *info)
{
    if (!path || !req || !info || req->abi != BW_CLIP_ABI_VERSION || !req->on_frame)
        return BW_CLIP_FAILED;
    std::memset(info, 0, sizeof *info);
    quiet_ffmpeg();
    try {
        return decode(path, *req, *info);
    } catch (const std::exception &e) {
        info->status = BW_CLIP_FAILED;
        set_detail(info, e.what());
    } catch (...) {
        info->status = BW_CLIP_FAILED;
        set_detail(info, "unexpected failure");
    }
    return info->status;
}

BW_CLIP_EXPORT int bw_clip_tags(const char *path, bw_clip_tags *out)
{
    if (!path || !out || out->abi != BW_CLIP_ABI_VERSION)
        return BW_CLIP_FAILED;
    std::memset(out, 0, sizeof *out);
    out->abi = BW_CLIP_ABI_VERSION;
    quiet_ffmpeg();
    // Headers only: no stream probing, no decoder, within OPEN_SECONDS.
    Input in;
    if (!in.open(path)) {
        out->status = BW_CLIP_CANNOT_OPEN;
        return out->status;
    }
    const int stream = av_find_best_stream(in.ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVStream *st = stream >= 0 ? in.ic->streams[stream] : nullptr;
    if (st) {
        out->width = std::max(0, st->codecpar->width);
        out->height = std::max(0, st->codecpar->height);
        if (quarter_turns(st) % 2)
            std::swap(out->width, out->height);
    }
    out->duration = duration_of(in.ic, st);
    // The camera's own words first: QuickTime's local time with its offset,
    // the Exif block some AVI cameras embed, then the container's
    // creation time (MP4/MOV, AVI's IDIT) and AVI's ICRD date.
    for (const char *key : {"com.apple.quicktime.creationdate", "DateTimeOriginal", "creation_time", "date"}) {
        if (const char *value = tag(in.ic, st, key)) {
            copy_text(out->time_key, sizeof out->time_key, key);
            copy_text(out->time, sizeof out->time, value);
            break;
        }
    }
    for (const char *key : {"com.apple.quicktime.make", "make"}) {
        if (const char *value = tag(in.ic, st, key)) {
            copy_text(out->make, sizeof out->make, value);
            break;
        }
    }
    for (const char *key : {"com.apple.quicktime.model", "model"}) {
        if (const char *value = tag(in.ic, st, key)) {
            copy_text(out->model, sizeof out->model, value);
            break;
        }
    }
    out->status = st ? BW_CLIP_OK : BW_CLIP_CANNOT_OPEN;
    return out->status;
}
