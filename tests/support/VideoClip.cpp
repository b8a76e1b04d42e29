/*
 * Encodes a short synthetic MP4 in memory with libavformat and libavcodec, going through a
 * temporary file. makeVideoClip sets things up in a fixed order: the output context, the stream
 * and the encoder, then opening the encoder, copying its parameters to the stream, opening the
 * file and writing the header. It then paints each YUV 4:2:0 frame and hands it to
 * drainVideoEncoder, which writes every packet the encoder has ready; one last call with a null
 * frame flushes the encoder. The deleters let unique_ptr free each libav object on every early
 * return, and any failure gives an empty array.
 */
#include "support/VideoClip.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>

namespace tarnel::test {
namespace {

struct VideoCodecContextFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct VideoFrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct VideoPacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
// Closes the file's I/O context, if it is still open, before freeing the format context. This
// covers the early returns after avio_open; on success, pb was already closed and set to null.
struct VideoOutputFree {
    void operator()(AVFormatContext *f) const
    {
        if (f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};

// Sends what the encoder has ready (everything left when `frame` is null) into the file.
bool drainVideoEncoder(AVCodecContext *codec, AVFormatContext *out, AVStream *stream, AVFrame *frame, AVPacket *packet)
{
    // A null frame puts the encoder into draining mode, so the loop then collects everything it
    // still holds.
    if (avcodec_send_frame(codec, frame) < 0)
        return false;
    for (;;) {
        const int got = avcodec_receive_packet(codec, packet);
        // EAGAIN means the encoder wants more input, and EOF means it is fully drained after a
        // flush; neither is an error.
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
            return true;
        if (got < 0)
            return false;
        // The muxer may change the stream's time base in avformat_write_header, so packets are
        // rescaled from the encoder's 1/10 s units.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(out, packet) < 0)
            return false;
    }
}

// Y'CbCr (BT.601, limited range) of an RGB colour.
void videoColourToYuv(QColor c, int &y, int &u, int &v)
{
    const double r = c.red(), g = c.green(), b = c.blue();
    // For the default colour (40, 90, 200), the terms give y = 91, u = 183 and v = 98; int()
    // truncates. White (255, 255, 255) gives y = 235 with u and v at 128, which are the values the
    // bar uses.
    y = int(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256);
    u = int(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256);
    v = int(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
}

} // namespace

QByteArray makeVideoClip(int width, int height, int frames, QColor colour)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return {};
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("clip.mp4")));
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder)
        return {};
    AVFormatContext *rawOut = nullptr;
    // rawOut is owned by the unique_ptr only once allocation has succeeded.
    if (avformat_alloc_output_context2(&rawOut, nullptr, "mp4", path.constData()) < 0 || !rawOut)
        return {};
    std::unique_ptr<AVFormatContext, VideoOutputFree> out(rawOut);
    AVStream *stream = avformat_new_stream(out.get(), nullptr);
    std::unique_ptr<AVCodecContext, VideoCodecContextFree> codec(avcodec_alloc_context3(encoder));
    if (!stream || !codec)
        return {};
    // 4:2:0 halves the chroma in both directions, so odd sizes are rounded down to even: 161
    // becomes 160. The chroma loops use width/2 and height/2.
    codec->width = width & ~1;
    codec->height = height & ~1;
    // With a time base of 1/10, a pts of n means n tenths of a second, which matches the frame
    // rate of 10.
    codec->time_base = AVRational{1, 10};
    codec->framerate = AVRational{10, 1};
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->gop_size = 5;
    codec->bit_rate = 200000;
    // One thread and fixed flags: the same bytes every run.
    codec->thread_count = 1;
    codec->flags |= AV_CODEC_FLAG_BITEXACT;
    // Containers such as MP4 want the codec headers as extradata in the stream parameters rather
    // than in the packets.
    if (out->oformat->flags & AVFMT_GLOBALHEADER)
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec.get(), encoder, nullptr) < 0)
        return {};
    // This is set before the header is written; the muxer may replace it (see drainVideoEncoder).
    stream->time_base = codec->time_base;
    if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0)
        return {};
    // Keeps the muxer's output deterministic as well, to go with the encoder's bit-exact flag.
    out->flags |= AVFMT_FLAG_BITEXACT;
    if (avio_open(&out->pb, path.constData(), AVIO_FLAG_WRITE) < 0)
        return {};
    if (avformat_write_header(out.get(), nullptr) < 0)
        return {};

    std::unique_ptr<AVFrame, VideoFrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, VideoPacketFree> packet(av_packet_alloc());
    if (!frame || !packet)
        return {};
    frame->format = codec->pix_fmt;
    frame->width = codec->width;
    frame->height = codec->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return {};
    int y = 0, u = 0, v = 0;
    videoColourToYuv(colour, y, u, v);
    // At a width of 160 the bar is 20 columns wide; it is never narrower than 2.
    const int barWidth = std::max(2, codec->width / 8);
    for (int n = 0; n < frames; ++n) {
        // The encoder may still hold a reference to the previous frame's buffer; in that case this
        // gives the frame a buffer of its own before it is overwritten.
        if (av_frame_make_writable(frame.get()) < 0)
            return {};
        // The bar moves evenly across the picture: at 160 wide over 10 frames, frame 3 starts at
        // column 48. Clearing the low bit keeps it on an even column, so it lines up with the
        // chroma columns.
        const int barLeft = (n * codec->width / std::max(1, frames)) & ~1;
        for (int row = 0; row < codec->height; ++row) {
            uint8_t *line = frame->data[0] + row * frame->linesize[0];
            for (int col = 0; col < codec->width; ++col)
                line[col] = uint8_t(col >= barLeft && col < barLeft + barWidth ? 235 : y);
        }
        for (int row = 0; row < codec->height / 2; ++row) {
            uint8_t *cb = frame->data[1] + row * frame->linesize[1];
            uint8_t *cr = frame->data[2] + row * frame->linesize[2];
            for (int col = 0; col < codec->width / 2; ++col) {
                // The chroma column col covers luma columns 2·col and 2·col+1, so the bar is
                // tested on the luma column.
                const bool bar = col * 2 >= barLeft && col * 2 < barLeft + barWidth;
                cb[col] = uint8_t(bar ? 128 : u);
                cr[col] = uint8_t(bar ? 128 : v);
            }
        }
        frame->pts = n;
        if (!drainVideoEncoder(codec.get(), out.get(), stream, frame.get(), packet.get()))
            return {};
    }
    // Flushes the frames the encoder still holds back.
    if (!drainVideoEncoder(codec.get(), out.get(), stream, nullptr, packet.get()))
        return {};
    if (av_write_trailer(out.get()) < 0)
        return {};
    // The file is closed before it is read so all of its bytes are on disk; closing nulls pb, so
    // the deleter skips it.
    avio_closep(&out->pb);
    QFile file(dir.filePath(QStringLiteral("clip.mp4")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace tarnel::test
