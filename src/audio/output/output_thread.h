#pragma once
// The thread that owns every audio output: device streams in the direct mode, the companion audio channel
// in the companion mode. It is the only thread that opens, closes or replaces outputs, so a driver that
// hangs while opening blocks only this thread; requesters wait no longer than their ticket's deadline.
// It serves `OutputCommand`s until every sender is gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/devices/device_layer.h"
#include "audio/engine/engine_state.h"
#include "audio/output/output_open.h"
#include "audio/records/route_records.h"
#include "base/channel.h"
#include "base/result.h"
#include "platform/audio_priority.h"

namespace gw::audio {

enum class OutputMode : uint8_t { Direct, Companion };

// A route as the output thread opens it.
struct OutputRoute {
  std::string id;
  std::optional<std::string> device;  // a device id; none: the default output device
  uint16_t left_channel = 0;          // zero-based device channels
  uint16_t right_channel = 1;
  RouteChannelMode mode = RouteChannelMode::Stereo;
  bool operator==(const OutputRoute&) const = default;
};

struct OutputOpened {
  std::optional<std::string> channel_path;  // the companion channel's file, companion mode only
  uint32_t sample_rate = 0;                 // the engine's output rate after the open
};

struct OutputCommand {
  // Opens the given outputs, or keeps the current ones when nothing changed and `reopen` is false.
  struct Configure {
    OutputMode mode = OutputMode::Direct;
    uint64_t channel_block_size = 0;   // companion mode
    uint32_t channel_sample_rate = 0;  // companion mode
    rt::OneshotSender<Result<OutputOpened>> reply;
    std::vector<OutputRoute> routes;  // at most 16 are used
    std::string metronome_route_id;
    OpenTicket ticket;
    bool reopen = false;
  };
  // Closes every output and hands the ticket back.
  struct Release {
    rt::OneshotSender<OpenTicket> reply;
    OpenTicket ticket;
  };
  std::variant<Configure, Release> message;
};

using OutputCommandSender = rt::Sender<OutputCommand>;
using OutputCommandReceiver = rt::Receiver<OutputCommand>;

struct OutputSettings {
  std::filesystem::path channel_folder;              // companion channel files; empty: the temporary folder
  std::chrono::milliseconds open_deadline{8000};     // an output open's ticket
  std::chrono::milliseconds release_wait{500};       // for the devices to be let go before the companion takes them
  std::chrono::milliseconds channel_stall{2000};     // the companion stopped reading: stop the transport
  std::chrono::microseconds channel_poll{1000};      // the channel is topped up this often
  std::chrono::milliseconds device_stall{2000};      // device callbacks silent while playing: the device stopped
  std::chrono::milliseconds device_watch_poll{100};  // how often the device callbacks are checked while playing
  // Device streams rest (stop calling back) once nothing played nor started for this long; 0: never.
  std::chrono::milliseconds stream_rest_after{2000};
  // Held while the companion channel is the output; none: the platform's real-time priority.
  std::function<std::unique_ptr<platform::AudioThreadPriority>()> raise_priority;
};

// The render thread keeps this many frames beyond the companion ring's fill target queued, so the ring can
// always be filled to its target.
inline constexpr uint64_t kChannelRenderHeadroomFrames = 2048;

void run_output_thread(std::shared_ptr<EngineState> state, OutputCommandReceiver commands,
                       std::shared_ptr<devices::DeviceLayer> layer, OutputSettings settings);

// Given to every device stream: a failure of the current outputs stops playback.
void stream_error_callback(EngineState& state, uint64_t stream_generation, const devices::StreamError& error);

// The text of a failed device operation (build, configuration query, start); the device-in-use failure
// becomes the busy advice.
std::string describe_build_error(const std::string& text);

}  // namespace gw::audio
