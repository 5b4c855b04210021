/*
 * Owns the audio output on one thread: it takes configure and release commands, opens device
 * streams or a companion channel, and answers the requester. A configure either keeps a matching
 * output or advances the generation, closes what runs, opens the new output and passes through
 * commit, with the ticket checked between slow steps. A second thread pauses idle streams,
 * restarts them when signalled and runs the watchdog; the two share the streams under one mutex.
 * The generation number ties a stream or channel to its open, so late errors from a replaced
 * stream are logged but stop nothing.
 */
#include "audio/output/output_thread.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "audio/devices/device_listing.h"
#include "audio/engine/mixer.h"
#include "audio/engine/output_status.h"
#include "audio/engine/render.h"
#include "audio/engine/transport.h"
#include "audio/output/companion_channel.h"
#include "audio/output/device_watchdog.h"
#include "base/log.h"
#include "base/thread.h"

namespace gw::audio {

namespace {

constexpr std::string_view kLogTarget = "app_lib::audio";

using devices::OutputConfig;
using devices::SampleFormat;
using devices::SupportedOutputRange;

OutputTimestamps timestamps(const devices::StreamTiming& t) GW_REALTIME {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  return {duration_cast<nanoseconds>(t.callback.time_since_epoch()),
          duration_cast<nanoseconds>(t.playback.time_since_epoch()), t.on_timeline};
}

// An unlisted format gets 0 rather than a refusal, so best_range can still return it when nothing
// scores higher; open_direct then fails with an unsupported format.
int64_t format_rank(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 3;
    case SampleFormat::I16:
      return 2;
    case SampleFormat::U16:
      return 1;
    default:
      return 0;
  }
}

// The supported range closest to what is wanted; a float format first, then the rate, then the channels.
std::optional<OutputConfig> best_range(const std::vector<SupportedOutputRange>& ranges, uint32_t required,
                                       uint32_t wanted) {
  std::optional<OutputConfig> best;
  int64_t best_score = 0;
  for (const SupportedOutputRange& r : ranges) {
    // std::clamp is undefined when the low bound exceeds the high one, so an inverted range must
    // be skipped before the next line.
    if (r.channels < required || r.min_sample_rate > r.max_sample_rate) continue;
    const uint32_t rate = std::clamp(wanted, r.min_sample_rate, r.max_sample_rate);
    // A hertz off costs 100 and a surplus channel 10, while the format adds at most 3, so it
    // decides only between otherwise equal ranges. Wanting 48000 Hz and 2 channels, I16 at 48000
    // with 2 channels scores 2, F32 at 48000 with 8 channels scores 3 - 60 = -57, and F32 at 44100
    // with 2 channels scores 3 - 390000 = -389997. The 64-bit casts keep the differences from
    // wrapping.
    const int64_t score = format_rank(r.format) - 100 * std::llabs(int64_t{rate} - int64_t{wanted}) -
                          10 * std::llabs(int64_t{r.channels} - int64_t{required});
    if (!best || score > best_score) {
      best = OutputConfig{r.channels, rate, r.format};
      best_score = score;
    }
  }
  return best;
}

void close_streams(std::vector<std::unique_ptr<devices::OutputStream>>& streams) {
  for (auto& stream : streams) (void)stream->pause();
  streams.clear();
}

// One device and the routes that play through it; open_direct builds one stream per group, and the
// first group sets the sample rate for the rest.
struct DeviceGroup {
  std::string key;
  // The device its first route named (or the default), as found for that route: each lookup connects to
  // the device's host, which on a loaded JACK server takes seconds of the open's deadline.
  std::unique_ptr<devices::Device> device;
  std::vector<size_t> routes;  // indexes into the request's route list
};

// channel_, routes_, priority_ and the other members used just by command handling need no lock,
// because the rest thread never touches them.
class OutputThread {
 public:
  // Initialisers run in declaration order, so state_ and settings_ must stay declared ahead of
  // base_fill_frames_ and watchdog_, which read them. The fill is read here, before a channel can
  // raise it, so drop_channel can put it back.
  OutputThread(std::shared_ptr<EngineState> state, std::shared_ptr<devices::DeviceLayer> layer, OutputSettings settings)
      : state_(std::move(state)),
        layer_(std::move(layer)),
        settings_(std::move(settings)),
        base_fill_frames_(state_->output.render_fill_frames.load()),
        watchdog_(settings_.device_stall) {
    if (!settings_.raise_priority) settings_.raise_priority = platform::raise_audio_thread_priority;
    auto thread =
        spawn_thread({.name = "gigwarden-output-rest"}, [this, stop = rest_stop_.get_token()] { keep_streams(stop); });
    // Without it the streams never rest and a silent device goes unnoticed.
    if (thread.ok()) rest_thread_.emplace(std::move(thread).value());
  }
  ~OutputThread() { stop_rest(); }

  void run(OutputCommandReceiver& commands) {
    for (;;) {
      // Device streams need nothing from this thread between commands (the rest thread watches them).
      auto message = channel_ ? commands.recv_for(settings_.channel_poll) : commands.recv_blocking();
      if (message.closed()) break;
      if (message.ok()) {
        std::visit([this](auto& m) { handle(m); }, message->message);
      }
      // A channel whose generation has been overtaken is no longer pumped, even before a command
      // closes it.
      if (channel_ && channel_->generation() == state_->output.output_generation.load()) channel_->pump();
    }
    // Joined first, so streams_ can be closed below without taking the mutex.
    stop_rest();
    priority_.reset();
    routes_.clear();
    drop_channel();
    close_streams(streams_);
  }

 private:
  using Configure = OutputCommand::Configure;
  using Release = OutputCommand::Release;

  // Locks the ticket briefly, so it must not be called while a Guard on the same ticket is held,
  // nor after reply, which empties c.ticket.
  static bool expired(const Configure& c) { return c.ticket->lock().expired(); }

  // The ticket is let go before the reply, so a requester that hears the answer may open again at once.
  static void reply(Configure& c, Result<OutputOpened> outcome) {
    c.ticket.reset();
    c.reply.send(std::move(outcome));
  }

  void handle(Configure& c) {
    // A request can outlive its deadline in the queue; refusing it here leaves the running output
    // untouched.
    if (expired(c)) return reply(c, err(std::string(kOpenTimedOutText)));
    if (!c.reopen && can_keep(c)) {
      OutputOpened opened{std::nullopt, state_->transport.sample_rate.load()};
      if (c.mode == OutputMode::Companion) opened.channel_path = channel_->path().string();
      return reply(c, std::move(opened));
    }

    // Advanced before the old streams close, so an error they report while closing carries an
    // outdated number and cannot stop the new output.
    const uint64_t generation = advance_output_generation(*state_);
    close_current_streams();
    drop_channel();
    // Closing a driver can eat up the time left, and this check keeps a dead request from marking
    // the output as connecting.
    if (expired(c)) return reply(c, err(std::string(kOpenTimedOutText)));
    mark_output_state(*state_, OutputState::Connecting);

    if (c.mode == OutputMode::Companion) {
      open_channel(c, generation);
    } else {
      priority_.reset();
      open_direct(c, generation);
    }
  }

  // Sends the ticket back instead of resetting it, so new opens stay refused until the requester
  // drops it. The reply comes last, when streams and channel are already closed.
  void handle(Release& r) {
    close_current_streams();
    drop_channel();
    priority_.reset();
    routes_.clear();
    metronome_route_id_.clear();
    outputs_are_channel_ = false;
    r.reply.send(std::move(r.ticket));
  }

  // routes_ survives a failed open, so equal routes prove nothing by themselves; there must also
  // be live streams or a channel with the requested rate and block size.
  bool can_keep(const Configure& c) const {
    if (c.routes != routes_ || c.metronome_route_id != metronome_route_id_) return false;
    if (c.mode == OutputMode::Direct) return !outputs_are_channel_ && !streams_.empty();
    return outputs_are_channel_ && channel_ && channel_->sample_rate() == c.channel_sample_rate &&
           channel_->block_size() == c.channel_block_size;
  }

  // Works in two passes: first it groups routes by device, then it opens and starts one stream per
  // group. New streams stay in the local `opened` until the last one plays, so a failure partway
  // leaves streams_ empty, as handle left it.
  void open_direct(Configure& c, uint64_t generation) {
    std::vector<std::unique_ptr<devices::OutputStream>> opened;
    auto abort = [&](std::string text) {
      close_streams(opened);
      reply(c, err(std::move(text)));
    };

    std::vector<DeviceGroup> groups;
    const size_t route_count = std::min(c.routes.size(), kRouteQueueCount);
    for (size_t i = 0; i < route_count; ++i) {
      if (expired(c)) return abort(std::string(kOpenTimedOutText));
      const OutputRoute& route = c.routes[i];
      auto device = find_output_device(*layer_, route.device);
      if (!device.ok()) return abort(device.error_text());
      std::string key;
      if (route.device) {
        key = *route.device;
      } else {
        // A route without a device takes the default device's name as its key, so it shares a
        // stream with routes naming that device: if the default is "A", routes {none, "A"} form
        // one group with indexes {0, 1}.
        auto name = (*device)->name();
        if (!name.ok()) return abort(name.error_text());
        key = std::move(name).value();
      }
      auto group = std::find_if(groups.begin(), groups.end(), [&](const DeviceGroup& g) { return g.key == key; });
      if (group == groups.end()) {
        groups.push_back({std::move(key), std::move(device).value(), {i}});
      } else {
        group->routes.push_back(i);
      }
    }
    if (groups.empty()) return abort("no audio outputs configured");

    uint32_t first_rate = 0;
    for (size_t k = 0; k < groups.size(); ++k) {
      const DeviceGroup& group = groups[k];
      const bool primary = k == 0;
      devices::Device* device = group.device.get();
      uint32_t required = 1;
      for (size_t i : group.routes) {
        const OutputRoute& r = c.routes[i];
        // Channel numbers start at 0, so a group with routes 0/1 and 4/5 needs 6 channels.
        required = std::max<uint32_t>(required, uint32_t{std::max(r.left_channel, r.right_channel)} + 1);
      }
      // The primary tries to keep the transport's rate, raised to 1 if that is 0; later groups
      // must run at the rate the primary got.
      const uint32_t wanted = primary ? std::max<uint32_t>(state_->transport.sample_rate.load(), 1) : first_rate;

      auto default_config = device->default_output_config();
      if (!default_config.ok()) return abort(describe_build_error(default_config.error_text()));
      OutputConfig config = *default_config;
      if (config.channels < required || config.sample_rate != wanted) {
        auto ranges = device->supported_output_configs();
        if (!ranges.ok()) return abort(describe_build_error(ranges.error_text()));
        auto best = best_range(*ranges, required, wanted);
        if (!best) return abort(fmt::format("output does not expose {} channels", required));
        config = *best;
      }
      if (!primary && config.sample_rate != first_rate) {
        return abort(
            fmt::format("аудиовыход {} не поддерживает частоту {} Гц; используйте один многоканальный "
                        "интерфейс или выходы с одинаковой частотой",
                        group.key, first_rate));
      }
      if (primary) {
        // Checked right before the shared transport is rescaled, so an expired request does not
        // change it.
        if (expired(c)) return abort(std::string(kOpenTimedOutText));
        auto lock = state_->transport_lock.lock_ignoring_poison();
        rescale_frames_to_sample_rate(*state_, config.sample_rate);
        notify_state_changed(*state_, false);
        first_rate = config.sample_rate;
      }

      const uint64_t channels = std::max<uint16_t>(config.channels, 1);
      std::vector<MixerRoute> mixer_routes;
      for (size_t i : group.routes) {
        const OutputRoute& r = c.routes[i];
        mixer_routes.push_back(make_mixer_route(i, std::min<uint64_t>(r.left_channel, channels - 1),
                                                std::min<uint64_t>(r.right_channel, channels - 1),
                                                r.mode == RouteChannelMode::Mono));
      }
      MixerContext mixer =
          build_mixer_context(state_, generation, channels, std::move(mixer_routes), config.sample_rate, primary);

      devices::OutputDataCallback data;
      const auto beat = watchdog_.beat();
      switch (config.format) {
        case SampleFormat::F32: {
          auto cb = std::make_shared<OutputCallbackF32>(make_output_callback_f32(std::move(mixer)));
          if (device->takes_planar_float()) {
            data = devices::PlanarCallback(
                [cb, beat](std::span<float* const> out, size_t frames, const devices::StreamTiming& t) GW_REALTIME {
                  beat->fetch_add(1, std::memory_order_relaxed);
                  on_output_planes_f32(*cb, out, frames, timestamps(t));
                });
            break;
          }
          data = devices::DataCallback<float>([cb, beat](std::span<float> out, const devices::StreamTiming& t)
                                                  GW_REALTIME {
                                                    beat->fetch_add(1, std::memory_order_relaxed);
                                                    on_output_data_f32(*cb, out, timestamps(t));
                                                  });
          break;
        }
        case SampleFormat::I16: {
          auto cb = std::make_shared<OutputCallback16>(make_output_callback_16(std::move(mixer)));
          data = devices::DataCallback<int16_t>([cb, beat](std::span<int16_t> out, const devices::StreamTiming& t)
                                                    GW_REALTIME {
                                                      beat->fetch_add(1, std::memory_order_relaxed);
                                                      on_output_data_i16(*cb, out, timestamps(t));
                                                    });
          break;
        }
        case SampleFormat::U16: {
          auto cb = std::make_shared<OutputCallback16>(make_output_callback_16(std::move(mixer)));
          data = devices::DataCallback<uint16_t>([cb, beat](std::span<uint16_t> out, const devices::StreamTiming& t)
                                                     GW_REALTIME {
                                                       beat->fetch_add(1, std::memory_order_relaxed);
                                                       on_output_data_u16(*cb, out, timestamps(t));
                                                     });
          break;
        }
        default:
          return abort(fmt::format("unsupported sample format {}", devices::sample_format_name(config.format)));
      }
      // Holds the state by shared pointer and the generation by value, so it does not depend on
      // this object or on what is open when the error arrives.
      auto on_error = [state = state_, generation](const devices::StreamError& e) {
        stream_error_callback(*state, generation, e);
      };
      auto stream = device->build_output_stream({config.channels, config.sample_rate}, std::move(data), on_error);
      if (!stream.ok()) return abort(describe_build_error(stream.error_text()));
      // Kept with the others at once, so an abort closes it before the requester hears of the failure.
      opened.push_back(std::move(stream).value());
      if (expired(c)) return abort(std::string(kOpenTimedOutText));
      if (Status started = opened.back()->play(); !started.ok()) {
        return abort(describe_build_error(started.error_text()));
      }
      if (expired(c)) return abort(std::string(kOpenTimedOutText));
    }

    {
      // Streams, flag and watchdog change under one lock, so the rest thread cannot see the new
      // streams before the watchdog is armed for them.
      std::lock_guard lock(streams_mutex_);
      streams_ = std::move(opened);
      resting_ = false;
      watchdog_.arm(generation, clock::now());
    }
    state_->output_wake.signal();  // the rest's idle time counts from now
    outputs_are_channel_ = false;
    commit(c, first_rate, std::nullopt);
  }

  void open_channel(Configure& c, uint64_t generation) {
    if (!priority_) priority_ = settings_.raise_priority();
    auto abort = [&](std::string text) {
      priority_.reset();
      reply(c, err(std::move(text)));
    };
    if (expired(c)) return abort(std::string(kOpenTimedOutText));
    {
      auto lock = state_->transport_lock.lock_ignoring_poison();
      rescale_frames_to_sample_rate(*state_, c.channel_sample_rate);
      notify_state_changed(*state_, false);
    }
    auto channel = CompanionAudioChannel::create(state_, c.channel_sample_rate, c.channel_block_size, generation,
                                                 {settings_.channel_folder, settings_.channel_stall});
    if (!channel.ok()) return abort(channel.error_text());
    channel_ = std::move(channel).value();
    set_render_fill_frames(*state_,
                           std::max(base_fill_frames_, channel_->geometry().target + kChannelRenderHeadroomFrames));
    outputs_are_channel_ = true;
    commit(c, c.channel_sample_rate, channel_->path().string());
  }

  void commit(Configure& c, uint32_t sample_rate, std::optional<std::string> channel_path) {
    bool late = false;
    {
      // The lock spans the expiry test and the storing of routes, so an abandon falls either
      // before, making the open late, or after it is committed. It must be released before reply:
      // dropping the ticket there locks the same mutex to mark it finished, which would deadlock.
      auto flags = c.ticket->lock();
      late = flags.expired();
      if (!late) {
        routes_ = c.routes;
        metronome_route_id_ = c.metronome_route_id;
      }
    }
    // Undoes the finished open outside the ticket lock, so a slow driver close does not block a
    // requester locking the ticket.
    if (late) {
      close_current_streams();
      drop_channel();
      if (c.mode == OutputMode::Companion) priority_.reset();
      outputs_are_channel_ = false;
      return reply(c, err(std::string(kOpenTimedOutText)));
    }
    reply(c, OutputOpened{std::move(channel_path), sample_rate});
  }

  // Called by run and again by the destructor; the second call finds no thread and does nothing
  // more.
  void stop_rest() {
    rest_stop_.request_stop();
    if (rest_thread_) (void)rest_thread_->join();
    rest_thread_.reset();
  }

  // Takes streams_mutex_ itself, so callers must not hold it. Disarming under the same lock keeps
  // the rest thread from checking streams that are being closed.
  void close_current_streams() {
    std::lock_guard lock(streams_mutex_);
    watchdog_.disarm();
    close_streams(streams_);
    resting_ = false;
  }

  // The device streams between commands. An active stream calls back every device period even while its
  // blocks are silent (on a JACK server, a few percent of a core): once nothing played nor started for the rest
  // time, the streams stop, and a start (or a scheduled start nearing its deadline) signals `output_wake` so
  // they run again before the mixer is needed. While playing, the watchdog checks that they still call back.
  // With nothing playing and nothing left to rest, the thread sleeps until signalled.
  void keep_streams(std::stop_token stop) {
    EngineState& st = *state_;
    const bool rests = settings_.stream_rest_after.count() > 0;
    uint64_t seen = st.output_wake.count();
    auto idle_since = clock::now();
    for (;;) {
      bool may_rest = false;
      bool watching = false;
      {
        std::lock_guard lock(streams_mutex_);
        may_rest = rests && !resting_ && !streams_.empty();
        watching = watchdog_.armed();
      }
      if (st.transport.playing.load()) {
        // Also to see the play end.
        st.output_wake.wait(seen, stop, watching ? settings_.device_watch_poll : std::chrono::milliseconds(250));
      } else if (may_rest) {
        // Rounded up so the wait does not end just short of the rest time: with 2.3 ms left it
        // waits 3 ms. The floor of 1 ms covers a rest time already past.
        const auto left = settings_.stream_rest_after - (clock::now() - idle_since);
        st.output_wake.wait(seen, stop,
                            std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
      } else {
        st.output_wake.wait(seen, stop);
      }
      if (stop.stop_requested()) return;
      const uint64_t count = st.output_wake.count();
      const bool woken = count != seen;
      seen = count;
      // The wait ran without the mutex, so the streams may have been replaced or closed; the
      // conditions are tested again below.
      std::lock_guard lock(streams_mutex_);
      if (woken || st.transport.playing.load()) {
        idle_since = clock::now();
        if (resting_) {
          for (auto& stream : streams_) {
            // A failed restart is reported under the generation current at that moment, so
            // stream_error_callback does not discard it as outdated.
            if (Status started = stream->play(); !started.ok()) {
              stream_error_callback(st, st.output.output_generation.load(),
                                    {describe_build_error(started.error_text())});
            }
          }
          resting_ = false;
        }
      } else if (rests && !resting_ && !streams_.empty() && clock::now() - idle_since >= settings_.stream_rest_after) {
        for (auto& stream : streams_) (void)stream->pause();
        // From now on the loop sleeps without a time limit until a signal or stop, unless playing
        // has begun.
        resting_ = true;
      }
      // After a rested stream runs again: its silence so far is no stall.
      watchdog_.check(st, clock::now());
    }
  }

  void drop_channel() {
    if (!channel_) return;
    channel_.reset();
    set_render_fill_frames(*state_, base_fill_frames_);
  }

  std::shared_ptr<EngineState> state_;
  std::shared_ptr<devices::DeviceLayer> layer_;
  OutputSettings settings_;
  const uint64_t base_fill_frames_;

  std::mutex streams_mutex_;  // the streams, `resting_` and the watchdog, between this thread and the rest thread
  std::vector<std::unique_ptr<devices::OutputStream>> streams_;
  bool resting_ = false;
  DeviceWatchdog watchdog_;
  std::unique_ptr<CompanionAudioChannel> channel_;
  std::vector<OutputRoute> routes_;  // as last committed
  std::string metronome_route_id_;
  bool outputs_are_channel_ = false;
  std::unique_ptr<platform::AudioThreadPriority> priority_;
  std::stop_source rest_stop_;
  std::optional<Thread<void>> rest_thread_;  // last: it uses the members above
};

}  // namespace

// Blocks until the command channel closes, then stops the rest thread and closes the output before
// returning.
void run_output_thread(std::shared_ptr<EngineState> state, OutputCommandReceiver commands,
                       std::shared_ptr<devices::DeviceLayer> layer, OutputSettings settings) {
  {
    OutputThread thread(std::move(state), std::move(layer), std::move(settings));
    thread.run(commands);
  }
}

// An outdated error is logged and nothing more: if generation 7's stream fails after an open has
// moved on to 8, the new output keeps running.
void stream_error_callback(EngineState& state, uint64_t stream_generation, const devices::StreamError& error) {
  log::error(kLogTarget, "audio stream error: {}", error.text);
  if (state.output.output_generation.load() != stream_generation) return;
  stop_for_reason(state, StopReason::DeviceFailed);
}

std::string describe_build_error(const std::string& text) { return device_error_text(text); }

}  // namespace gw::audio
