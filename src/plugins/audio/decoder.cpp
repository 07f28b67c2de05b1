#include "plugins/audio/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace relay::plugins::audio {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// The demuxers of the formats the plugin offers; FFmpeg would probe many more.
constexpr std::array<std::string_view, 6> kDemuxers{"mp3", "wav", "flac", "ogg", "aac", "mov,mp4,m4a,3gp,3g2,mj2"};

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void quiet_ffmpeg_logs() {
  // Undecodable input is answered to the caller; FFmpeg's own lines on stderr would only repeat it.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The read position over the shared bytes, for the custom I/O context.
struct MemoryReader {
  ClipBytes bytes;
  std::int64_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<MemoryReader*>(opaque);
    auto total = static_cast<std::int64_t>(self->bytes.data.size());
    if (self->pos >= total) return AVERROR_EOF;
    int n = static_cast<int>(std::min<std::int64_t>(size, total - self->pos));
    std::memcpy(buf, self->bytes.data.data() + self->pos, static_cast<std::size_t>(n));
    self->pos += n;
    return n;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MemoryReader*>(opaque);
    auto total = static_cast<std::int64_t>(self->bytes.data.size());
    whence &= ~AVSEEK_FORCE;
    std::int64_t target;
    switch (whence) {
      case AVSEEK_SIZE:
        return total;
      case SEEK_SET:
        target = offset;
        break;
      case SEEK_CUR:
        target = self->pos + offset;
        break;
      case SEEK_END:
        target = total + offset;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0 || target > total) return AVERROR(EINVAL);
    self->pos = target;
    return target;
  }
};

bool same_layout(const AVChannelLayout& a, const AVChannelLayout& b) { return av_channel_layout_compare(&a, &b) == 0; }

}  // namespace

struct Decoder::Impl {
  MemoryReader reader;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;

  // The resampler's input, to notice a change of format inside the stream.
  AVChannelLayout swr_layout{};
  int swr_rate = 0;
  int swr_format = -1;

  std::vector<float> pending;  // converted samples not yet read
  std::size_t pending_pos = 0;
  bool draining = false;
  bool finished = false;

  ~Impl() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  Status configure_resampler(const AVFrame& f) {
    AVChannelLayout in{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in, std::max(f.ch_layout.nb_channels, 1));
    } else if (int r = av_channel_layout_copy(&in, &f.ch_layout); r < 0) {
      return fail(av_error_text(r));
    }
    if (swr && swr_rate == f.sample_rate && swr_format == f.format && same_layout(swr_layout, in)) {
      av_channel_layout_uninit(&in);
      return {};
    }
    swr_free(&swr);
    AVChannelLayout out{};
    av_channel_layout_default(&out, kChannels);
    int r = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, kSampleRate, &in, static_cast<AVSampleFormat>(f.format),
                                f.sample_rate, 0, nullptr);
    if (r >= 0) r = swr_init(swr);
    av_channel_layout_uninit(&out);
    av_channel_layout_uninit(&swr_layout);
    swr_layout = in;
    swr_rate = f.sample_rate;
    swr_format = f.format;
    if (r < 0) {
      swr_free(&swr);
      return fail(av_error_text(r));
    }
    return {};
  }

  // Appends the resampler's output for `f` (or its remaining samples when null).
  void convert(const AVFrame* f) {
    if (!swr) return;
    int in_samples = f ? f->nb_samples : 0;
    int capacity = swr_get_out_samples(swr, in_samples);
    if (capacity <= 0) return;
    std::size_t base = pending.size();
    pending.resize(base + static_cast<std::size_t>(capacity) * kChannels);
    auto* out = reinterpret_cast<std::uint8_t*>(pending.data() + base);
    int got =
        swr_convert(swr, &out, capacity, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in_samples);
    pending.resize(base + static_cast<std::size_t>(std::max(got, 0)) * kChannels);
  }

  // Decodes until some samples are pending or the stream has ended.
  void decode_more() {
    while (!finished && pending_pos == pending.size()) {
      pending.clear();
      pending_pos = 0;
      int r = avcodec_receive_frame(codec, frame);
      if (r == 0) {
        if (configure_resampler(*frame)) convert(frame);
        av_frame_unref(frame);
        continue;
      }
      if (r != AVERROR(EAGAIN) || draining) {
        // The end of the stream, or a decoder fault that ends it: play out what is left.
        convert(nullptr);
        finished = true;
        break;
      }
      r = av_read_frame(format, packet);
      if (r < 0) {
        avcodec_send_packet(codec, nullptr);
        draining = true;
        continue;
      }
      // A damaged packet is skipped; the decoder picks up at the next one.
      if (packet->stream_index == stream_index) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
    }
  }
};

Decoder::Decoder(std::unique_ptr<Impl> impl, std::optional<double> duration)
    : impl_(std::move(impl)), duration_secs_(duration) {}

Decoder::~Decoder() = default;

Result<std::unique_ptr<Decoder>> Decoder::open(ClipBytes bytes) {
  quiet_ffmpeg_logs();
  auto impl = std::make_unique<Impl>();
  impl->reader.bytes = std::move(bytes);

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return fail(av_error_text(AVERROR(ENOMEM)));
  impl->io =
      avio_alloc_context(buffer, kIoBufferSize, 0, &impl->reader, &MemoryReader::read, nullptr, &MemoryReader::seek);
  if (!impl->io) {
    av_free(buffer);
    return fail(av_error_text(AVERROR(ENOMEM)));
  }

  const AVInputFormat* input = nullptr;
  if (int r = av_probe_input_buffer2(impl->io, &input, "", nullptr, 0, 0); r < 0) return fail(av_error_text(r));
  if (std::find(kDemuxers.begin(), kDemuxers.end(), std::string_view(input->name)) == kDemuxers.end())
    return fail(fmt::format("unsupported container format ({})", input->name));

  impl->format = avformat_alloc_context();
  if (!impl->format) return fail(av_error_text(AVERROR(ENOMEM)));
  impl->format->pb = impl->io;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context (but not our I/O context).
  if (int r = avformat_open_input(&impl->format, nullptr, input, nullptr); r < 0) return fail(av_error_text(r));
  if (int r = avformat_find_stream_info(impl->format, nullptr); r < 0) return fail(av_error_text(r));

  const AVCodec* codec = nullptr;
  int index = av_find_best_stream(impl->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0) return fail(av_error_text(index));
  impl->stream_index = index;
  AVStream* stream = impl->format->streams[index];

  impl->codec = avcodec_alloc_context3(codec);
  if (!impl->codec) return fail(av_error_text(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_to_context(impl->codec, stream->codecpar); r < 0) return fail(av_error_text(r));
  impl->codec->thread_count = 1;  // no decoder threads besides the output's
  if (int r = avcodec_open2(impl->codec, codec, nullptr); r < 0) return fail(av_error_text(r));

  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->packet || !impl->frame) return fail(av_error_text(AVERROR(ENOMEM)));

  std::optional<double> duration;
  if (impl->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
      duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    else if (impl->format->duration != AV_NOPTS_VALUE && impl->format->duration > 0)
      duration = static_cast<double>(impl->format->duration) / AV_TIME_BASE;
  }
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl), duration));
}

std::size_t Decoder::read(std::span<float> out) {
  std::size_t wanted = out.size() / kChannels * kChannels;
  std::size_t written = 0;
  while (written < wanted) {
    impl_->decode_more();
    std::size_t available = impl_->pending.size() - impl_->pending_pos;
    if (available == 0) break;
    std::size_t n = std::min(available, wanted - written);
    std::copy_n(impl_->pending.data() + impl_->pending_pos, n, out.data() + written);
    impl_->pending_pos += n;
    written += n;
  }
  return written / kChannels;
}

}  // namespace relay::plugins::audio
