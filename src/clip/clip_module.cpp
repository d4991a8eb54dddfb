// The clip decoding module: OpenCV's video I/O with its FFmpeg back end,
// behind the one C function of core/clip_abi.h.

#include "core/media/clip_abi.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#ifdef BW_CLIP_PROBE
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#if defined(_WIN32)
#define BW_CLIP_EXPORT extern "C" __declspec(dllexport)
#else
#define BW_CLIP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// OpenCV seeks to a key frame at least 16 frames before the target and
// decodes forward from there, so a seek pays once the gap is beyond that. At
// one frame a second from 30 frames/s it halved the sampling time of 720p
// MPEG-4 and MJPEG clips against grabbing through.
constexpr long long SEEK_MIN_GAP = 20;
// Frames past the header's count tried when it overstates the clip's end.
constexpr long long TAIL_SEARCH = 8;

void set_detail(bw_clip_info *info, const char *text)
{
    std::snprintf(info->detail, sizeof info->detail, "%s", text);
}

// FFmpeg reports every damaged file on stderr; our callers report them
// their own way. Read once, when OpenCV first starts FFmpeg.
void quiet_backend()
{
#if defined(_WIN32)
    if (!std::getenv("OPENCV_FFMPEG_LOGLEVEL"))
        _putenv_s("OPENCV_FFMPEG_LOGLEVEL", "-8");
#else
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
#endif
}

struct FrameSize {
    int width = 0;
    int height = 0;
    bool known = false;  // the container was read and has a video stream
    bool decodable = true;  // a frame decoded within the pixel limit (or nothing said otherwise)
};

#ifdef BW_CLIP_PROBE
// The frame size from the container and codec headers, learnt with decoders
// that refuse any frame above max_pixels. OpenCV's open decodes a first frame
// at full size for some codecs (MJPEG: to learn its pixel format), which is
// what a hostile clip of 16000 x 16000 frames counts on.
FrameSize probe_frame_size(const char *path, long long max_pixels)
{
    FrameSize out;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path, nullptr, nullptr) < 0)
        return out;
    // The container's own header first: a giant size there is refused
    // without starting a decoder at all.
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodecParameters *par = ic->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (long long)par->width * par->height > max_pixels) {
            out = FrameSize{par->width, par->height, true, false};
            avformat_close_input(&ic);
            return out;
        }
    }
    std::vector<AVDictionary *> options(ic->nb_streams, nullptr);
    for (AVDictionary *&o : options) {
        av_dict_set_int(&o, "max_pixels", max_pixels, 0);
        av_dict_set(&o, "threads", "1", 0);
    }
    avformat_find_stream_info(ic, options.empty() ? nullptr : options.data());
    for (AVDictionary *&o : options)
        av_dict_free(&o);
    const int video = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        const AVCodecParameters *par = ic->streams[video]->codecpar;
        out.width = par->width;
        out.height = par->height;
        out.known = true;
        // No pixel format: not one frame decoded within the limit, though
        // the header's size passes (frames larger than the header says).
        out.decodable = par->format >= 0;
    }
    avformat_close_input(&ic);
    return out;
}
#endif

// Whether the clip is decoded at this frame size; the receiver has a say.
bool size_accepted(const bw_clip_request &req, bw_clip_info &info, const FrameSize &size)
{
    info.width = size.width;
    info.height = size.height;
    const long long pixels = (long long)size.width * size.height;
    if (pixels > req.max_pixels) {
        info.status = BW_CLIP_REFUSED;
        set_detail(&info, "frame size above the limit");
        return false;
    }
    if (!size.decodable) {
        info.status = BW_CLIP_NO_FRAMES;
        set_detail(&info, "no frame decodes within the size limit");
        return false;
    }
    if (req.on_size && !req.on_size(req.ctx, size.width, size.height)) {
        info.status = BW_CLIP_REFUSED;
        set_detail(&info, "frame size refused before decoding");
        return false;
    }
    return true;
}

class Sampler {
public:
    Sampler(cv::VideoCapture &cap, const bw_clip_request &req, bw_clip_info &info)
        : m_cap(cap), m_req(req), m_info(info)
    {
    }

    // False when the receiver asked to stop, or the stream grew beyond the
    // limit it was accepted under.
    bool deliver(const cv::Mat &frame, double time)
    {
        if ((long long)frame.cols * frame.rows > m_req.max_pixels) {
            m_info.truncated = 1;
            return false;
        }
        ++m_delivered;
        const cv::Mat *out = &frame;
        cv::Mat reduced;
        const int side = std::max(frame.cols, frame.rows);
        if (m_req.max_side > 0 && side > m_req.max_side) {
            const double f = double(m_req.max_side) / side;
            const cv::Size size(std::max(1, int(std::lround(frame.cols * f))), std::max(1, int(std::lround(frame.rows * f))));
            cv::resize(frame, reduced, size, 0, 0, cv::INTER_AREA);
            out = &reduced;
        }
        return m_req.on_frame(m_req.ctx, time, out->cols, out->rows, out->step[0], out->data) != 0;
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

    // Reads the planned frames, grabbing through short gaps and seeking over
    // long ones. A clip whose data ends early keeps what was read.
    void run_indexed(long long count, double fps)
    {
        const std::vector<long long> targets = plan(count, fps);
        long long pos = 0;  // index of the frame the next grab() returns
        cv::Mat frame;
        for (size_t k = 0; k < targets.size(); ++k) {
            const long long target = targets[k];
            const bool is_last = k + 1 == targets.size() && target == count - 1;
            if (target - pos > SEEK_MIN_GAP && m_cap.set(cv::CAP_PROP_POS_FRAMES, double(target)))
                pos = target;
            bool ok = true;
            while (ok && pos < target) {
                ok = m_cap.grab();
                ++pos;
            }
            ok = ok && m_cap.grab();
            ++pos;
            if (ok)
                ok = m_cap.retrieve(frame) && !frame.empty();
            if (!ok) {
                if (is_last && read_tail(std::max(pos - TAIL_SEARCH, k ? targets[k - 1] + 1 : 0), fps))
                    return;
                m_info.truncated = 1;
                return;
            }
            if (!deliver(frame, target / fps))
                return;
        }
    }

    // The header's frame count is an estimate in some containers: the last
    // frame that really decodes, from `from` on.
    bool read_tail(long long from, double fps)
    {
        if (!m_cap.set(cv::CAP_PROP_POS_FRAMES, double(from)))
            return false;
        cv::Mat frame;
        cv::Mat last;
        long long last_index = -1;
        for (long long i = from; m_cap.grab(); ++i) {
            if (m_cap.retrieve(frame) && !frame.empty()) {
                frame.copyTo(last);
                last_index = i;
            }
            if (i - from > 4 * TAIL_SEARCH)
                break;
        }
        if (last_index < 0)
            return false;
        m_info.duration = std::max(m_info.duration, (last_index + 1) / fps);
        deliver(last, last_index / fps);
        return true;
    }

    // No usable frame count or rate (a broken index): reads straight through,
    // timing frames by the back end's clock, until the frame limit.
    void run_sequential()
    {
        const double interval = m_req.interval > 0 ? m_req.interval : 1.0;
        const int max_frames = std::max(1, m_req.max_frames);
        double next = 0.0;
        int explicit_k = 0;
        cv::Mat frame;
        double t = 0.0;
        while (m_cap.grab()) {
            const double ms = m_cap.get(cv::CAP_PROP_POS_MSEC);
            t = std::isfinite(ms) && ms >= 0 ? ms / 1000.0 : t;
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
            if (!m_cap.retrieve(frame) || frame.empty())
                break;
            if (!deliver(frame, t))
                return;
            next = t + interval;
            if (m_delivered >= max_frames || (m_req.times && explicit_k >= m_req.n_times))
                break;
        }
        m_info.duration = std::max(m_info.duration, t);
    }

private:
    cv::VideoCapture &m_cap;
    const bw_clip_request &m_req;
    bw_clip_info &m_info;
    int m_delivered = 0;
};

}  // namespace

BW_CLIP_EXPORT int bw_clip_decode(const char *path, const bw_clip_request *req, bw_clip_info *info)
{
    if (!path || !req || !info || req->abi != BW_CLIP_ABI_VERSION || !req->on_frame)
        return BW_CLIP_FAILED;
    std::memset(info, 0, sizeof *info);
    quiet_backend();
    try {
#ifdef BW_CLIP_PROBE
        const FrameSize probed = probe_frame_size(path, req->max_pixels);
        if (probed.known && !size_accepted(*req, *info, probed))
            return info->status;
#else
        const FrameSize probed;
#endif
        cv::VideoCapture cap;
        // Only FFmpeg: other back ends (GStreamer) are slow to start and print on their own.
        if (!cap.open(path, cv::CAP_FFMPEG) || !cap.isOpened()) {
            info->status = BW_CLIP_CANNOT_OPEN;
            set_detail(info, "no video stream could be opened");
            return info->status;
        }
        FrameSize opened;
        opened.width = int(cap.get(cv::CAP_PROP_FRAME_WIDTH));
        opened.height = int(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
        if (!probed.known && !size_accepted(*req, *info, opened))
            return info->status;
        const double fps = cap.get(cv::CAP_PROP_FPS);
        const double count = cap.get(cv::CAP_PROP_FRAME_COUNT);
        info->width = opened.width;
        info->height = opened.height;
        const bool indexed = std::isfinite(fps) && fps > 0.5 && fps < 1000 && std::isfinite(count) && count >= 1 &&
                             count < 1e8;
        Sampler sampler(cap, *req, *info);
        if (indexed) {
            info->duration = count / fps;
            sampler.run_indexed((long long)count, fps);
        } else {
            sampler.run_sequential();
        }
        if (sampler.delivered() == 0) {
            info->status = BW_CLIP_NO_FRAMES;
            set_detail(info, "no frame could be decoded");
        }
        return info->status;
    } catch (const std::exception &e) {
        info->status = BW_CLIP_FAILED;
        set_detail(info, e.what());
    } catch (...) {
        info->status = BW_CLIP_FAILED;
        set_detail(info, "unexpected failure");
    }
    return info->status;
}
