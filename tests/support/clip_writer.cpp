/*
 * Encodes one still picture, repeated for a set number of frames, into a video file through
 * FFmpeg. write_clip sets up the muxer, stream and encoder in the order the libraries need, opens
 * the output, writes the header, feeds the frames and drains the encoder before the trailer. A
 * helper struct owns the FFmpeg objects, so an early return frees whatever exists by then.
 * Failures come back as a short text, success as an empty string.
 */
#include "clip_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace bw::test {

namespace {

const AVCodec *encoder(const QByteArray &name)
{
    // Looked up by codec, so whichever H.264 encoder the FFmpeg build offers is taken; another
    // name must match an encoder's own name exactly.
    if (name == "h264")
        return avcodec_find_encoder(AV_CODEC_ID_H264);
    return avcodec_find_encoder_by_name(name.constData());
}

struct Writer {
    AVFormatContext *oc = nullptr;
    AVCodecContext *cc = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    SwsContext *sws = nullptr;

    ~Writer()
    {
        sws_freeContext(sws);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&cc);
        if (oc) {
            // Freeing the format context does not close the file, so it must be closed while `oc`
            // still holds the pointer to it.
            if (oc->pb)
                avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
    }

    // Sends `f` (null: the end) and writes what the encoder gives back.
    bool encode(const AVFrame *f, AVStream *st)
    {
        if (avcodec_send_frame(cc, f) < 0)
            return false;
        for (;;) {
            const int r = avcodec_receive_packet(cc, pkt);
            // Both codes are normal ends: EAGAIN means the encoder wants another frame first, EOF
            // that it is empty after the null frame. One frame may yield no packet or several.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            // The encoder counts in frames, but the muxer may choose a finer unit when the header
            // is written. At 25 fps, frame 3 becomes 1536 in a stream that counts in 1/12800 s.
            av_packet_rescale_ts(pkt, cc->time_base, st->time_base);
            pkt->stream_index = st->index;
            if (av_interleaved_write_frame(oc, pkt) < 0)
                return false;
        }
    }
};

}  // namespace

bool can_write_clip(const ClipRecipe &recipe)
{
    return av_guess_format(recipe.container.constData(), nullptr, nullptr) && encoder(recipe.codec);
}

QString write_clip(const QString &path, const ClipRecipe &recipe, const cv::Mat &picture)
{
    Writer w;
    const QByteArray name = path.toUtf8();
    if (avformat_alloc_output_context2(&w.oc, nullptr, recipe.container.constData(), name.constData()) < 0)
        return QStringLiteral("no muxer %1").arg(QString::fromLatin1(recipe.container));
    const AVCodec *codec = encoder(recipe.codec);
    if (!codec)
        return QStringLiteral("no encoder %1").arg(QString::fromLatin1(recipe.codec));
    AVStream *st = avformat_new_stream(w.oc, nullptr);
    w.cc = avcodec_alloc_context3(codec);
    w.frame = av_frame_alloc();
    w.pkt = av_packet_alloc();
    if (!st || !w.cc || !w.frame || !w.pkt)
        return QStringLiteral("out of memory");
    w.cc->width = picture.cols;
    w.cc->height = picture.rows;
    w.cc->time_base = AVRational{1, recipe.fps};
    w.cc->framerate = AVRational{recipe.fps, 1};
    w.cc->pix_fmt = codec->id == AV_CODEC_ID_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    w.cc->gop_size = recipe.fps;
    // Such containers keep the codec headers once, outside the packets. The flag must be set
    // before avcodec_open2, which produces those headers.
    if (w.oc->oformat->flags & AVFMT_GLOBALHEADER)
        w.cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (codec->id == AV_CODEC_ID_H264)
        av_opt_set(w.cc->priv_data, "preset", "ultrafast", 0);
    if (codec->id == AV_CODEC_ID_MJPEG) {
        // A camera's quality, not the rate control's default 200 kbit/s.
        w.cc->flags |= AV_CODEC_FLAG_QSCALE;
        w.cc->global_quality = 2 * FF_QP2LAMBDA;
    }
    st->time_base = w.cc->time_base;
    if (avcodec_open2(w.cc, codec, nullptr) < 0 || avcodec_parameters_from_context(st->codecpar, w.cc) < 0)
        return QStringLiteral("cannot open the encoder");
    for (const auto &[key, value] : recipe.tags)
        av_dict_set(&w.oc->metadata, key.constData(), value.constData(), 0);
    if (avio_open(&w.oc->pb, name.constData(), AVIO_FLAG_WRITE) < 0)
        return QStringLiteral("cannot create the file");
    AVDictionary *options = nullptr;
    if (recipe.metadata_keys)
        av_dict_set(&options, "movflags", "use_metadata_tags", 0);
    const int header = avformat_write_header(w.oc, &options);
    av_dict_free(&options);
    if (header < 0)
        return QStringLiteral("cannot write the header");

    w.frame->format = w.cc->pix_fmt;
    w.frame->width = picture.cols;
    w.frame->height = picture.rows;
    if (av_frame_get_buffer(w.frame, 0) < 0)
        return QStringLiteral("out of memory");
    w.sws = sws_getContext(picture.cols, picture.rows, AV_PIX_FMT_BGR24, picture.cols, picture.rows, w.cc->pix_fmt,
                           SWS_BICUBIC, nullptr, nullptr, nullptr);
    const uint8_t *src[1] = {picture.data};
    const int src_stride[1] = {int(picture.step[0])};
    for (int i = 0; i < recipe.frames; ++i) {
        // The encoder may still hold a reference to the last frame's buffer; this gives the frame
        // a buffer of its own before sws_scale writes into it.
        if (av_frame_make_writable(w.frame) < 0 || !w.sws)
            return QStringLiteral("cannot convert the picture");
        sws_scale(w.sws, src, src_stride, 0, picture.rows, w.frame->data, w.frame->linesize);
        // Counts in units of the encoder's time base, 1/fps, so each frame lasts one step.
        w.frame->pts = i;
        w.frame->quality = w.cc->global_quality;
        if (!w.encode(w.frame, st))
            return QStringLiteral("cannot encode frame %1").arg(i);
    }
    // The null frame brings out packets the encoder held back; they must be written before the
    // trailer closes the stream.
    if (!w.encode(nullptr, st) || av_write_trailer(w.oc) < 0)
        return QStringLiteral("cannot finish the file");
    return {};
}

}  // namespace bw::test
