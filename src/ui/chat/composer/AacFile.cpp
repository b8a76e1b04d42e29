/*
 * Encodes 16-bit mono samples as AAC in an MPEG-4 audio file and reads back how long a sound file
 * lasts, both through FFmpeg. Each FFmpeg object sits in a unique_ptr with its own deleter, so
 * every early return frees whatever was made so far. Writing follows a fixed order: check that the
 * codec library is usable, find the encoder, create the muxer and its stream, configure and open
 * the encoder, copy its parameters to the stream, open the file, and write the header. Only then
 * are frames encoded, the encoder flushed and the trailer written.
 */
#include "ui/chat/composer/AacFile.h"

#include "foundation/LateLibraries.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <memory>

namespace tarnel {

namespace {

// The pb check lets one deleter free both a context whose file was opened with avio_open, closing
// that file first, and one whose file never opened.
struct AacFormatFree {
    void operator()(AVFormatContext *f) const
    {
        if (f && f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct AacCodecFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct AacFrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct AacPacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Stores the reason only when the caller asked for one and always answers false, so each failure
// is a single return.
bool aacFail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

} // namespace

bool writeAacFile(const QByteArray &samples, int sampleRate, const QString &path, QString *error)
{
    // The codec library is loaded late; when it cannot be used, its reason becomes the caller's
    // error.
    if (QString why; !lateLibraryUsable(LateLibrary::MediaCodecs, &why))
        return aacFail(error, why);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        return aacFail(error, QStringLiteral("no AAC encoder"));
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext *rawFormat = nullptr;
    // "ipod" is the MPEG-4 audio (.m4a) flavour of the MP4 muxer.
    if (avformat_alloc_output_context2(&rawFormat, nullptr, "ipod", file.constData()) < 0 || !rawFormat)
        return aacFail(error, QStringLiteral("no MPEG-4 muxer"));
    std::unique_ptr<AVFormatContext, AacFormatFree> format(rawFormat);
    AVStream *stream = avformat_new_stream(format.get(), nullptr);
    std::unique_ptr<AVCodecContext, AacCodecFree> context(avcodec_alloc_context3(codec));
    if (!stream || !context)
        return aacFail(error, QStringLiteral("out of memory"));
    // The AAC encoder takes planar float samples; with one channel, plane 0 holds every sample.
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, 1);
    // Speech at 8 kHz needs little: the lowest rate the encoder keeps intelligible.
    context->bit_rate = 16000;
    // One tick per sample, so a frame's pts is simply the index of its first sample.
    context->time_base = AVRational{1, sampleRate};
    // Containers that want codec setup data in their header get it once there rather than in each
    // packet.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return aacFail(error, QStringLiteral("the AAC encoder refused the format"));
    if (avcodec_parameters_from_context(stream->codecpar, context.get()) < 0)
        return aacFail(error, QStringLiteral("no stream parameters"));
    stream->time_base = context->time_base;
    if (avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE) < 0)
        return aacFail(error, QStringLiteral("the file cannot be written"));
    if (avformat_write_header(format.get(), nullptr) < 0)
        return aacFail(error, QStringLiteral("the header cannot be written"));

    std::unique_ptr<AVFrame, AacFrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, AacPacketFree> packet(av_packet_alloc());
    if (!frame || !packet)
        return aacFail(error, QStringLiteral("out of memory"));
    const int frameSize = context->frame_size > 0 ? context->frame_size : 1024;
    frame->format = context->sample_fmt;
    frame->sample_rate = sampleRate;
    frame->nb_samples = frameSize;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return aacFail(error, QStringLiteral("out of memory"));

    // Takes every packet the encoder has ready. EAGAIN (it needs more input) and EOF (it is fully
    // flushed) both end the loop as success. Timestamps are rescaled because the muxer may have
    // changed the stream's time base in avformat_write_header.
    auto drain = [&]() -> bool {
        for (;;) {
            const int got = avcodec_receive_packet(context.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format.get(), packet.get()) < 0)
                return false;
        }
    };

    const auto *pcm = reinterpret_cast<const qint16 *>(samples.constData());
    // An odd trailing byte is dropped: 2049 bytes give 1024 samples.
    const qint64 count = samples.size() / qint64(sizeof(qint16));
    for (qint64 at = 0; at < count; at += frameSize) {
        // The encoder may still hold a reference to the previous frame's buffer, so the frame is
        // made writable again before it is filled.
        if (av_frame_make_writable(frame.get()) < 0)
            return aacFail(error, QStringLiteral("out of memory"));
        // The last frame can be short: 2500 samples with frameSize 1024 go out as 1024, 1024 and
        // 452 samples at pts 0, 1024 and 2048.
        const int n = int(std::min<qint64>(frameSize, count - at));
        auto *out = reinterpret_cast<float *>(frame->data[0]);
        for (int i = 0; i < n; ++i)
            out[i] = float(pcm[at + i]) / 32768.0f;
        frame->nb_samples = n;
        frame->pts = at;
        if (avcodec_send_frame(context.get(), frame.get()) < 0 || !drain())
            return aacFail(error, QStringLiteral("encoding failed"));
    }
    // A null frame asks the encoder to flush, and drain then collects its remaining packets until
    // EOF.
    if (avcodec_send_frame(context.get(), nullptr) < 0 || !drain())
        return aacFail(error, QStringLiteral("encoding failed"));
    if (av_write_trailer(format.get()) < 0)
        return aacFail(error, QStringLiteral("the index cannot be written"));
    return true;
}

std::optional<qint64> audioFileMilliseconds(const QString &path)
{
    if (path.isEmpty() || !lateLibraryUsable(LateLibrary::MediaCodecs))
        return std::nullopt;
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext *raw = nullptr;
    if (avformat_open_input(&raw, file.constData(), nullptr, nullptr) < 0 || !raw)
        return std::nullopt;
    // An input opened with avformat_open_input is closed with avformat_close_input rather than
    // simply freed.
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> format(raw, [](AVFormatContext *f) {
        avformat_close_input(&f);
    });
    // The headers say most; a container that leaves the length out has its packets looked at.
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return std::nullopt;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return std::nullopt;
    const AVStream *stream = format->streams[index];
    qint64 ms = -1;
    // The stream's own duration comes first, in its time base: 48000 ticks at 1/16000 give 3000
    // ms. Otherwise the container's duration is used, counted in AV_TIME_BASE units.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        ms = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        ms = av_rescale(format->duration, 1000, AV_TIME_BASE);
    if (ms < 0)
        return std::nullopt;
    return ms;
}

} // namespace tarnel
