// Render + mix of 16 routes x 4 stems (64 distinct stems, as a real song has) at three rates and into JACK's
// ports, and the mixer's cost per frame at 16 routes, each against a plain pass that moves and sums the same
// samples, walking through them as playback does; the stretched rates also against the time stretcher alone on
// 16 lanes. Every figure is the median of the repetitions, which run interleaved in random order so that a
// machine whose load drifts weighs on each figure alike. `--plain_loops` measures the engine without its AVX2
// loops (the references never use them).

#include <SoundTouch.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/engine/engine_state.h"
#include "audio/engine/mix_kernels.h"
#include "audio/engine/mixer.h"
#include "audio/engine/render.h"
#include "audio/testing/engine_state_builder.h"

namespace {

using namespace gw::audio;

constexpr uint32_t kRate = 48000;
constexpr size_t kRoutes = 16;
constexpr size_t kStemsPerRoute = 4;
// At 48 kHz a block lasts 10 ms, and exactly 100 blocks make one second, so the block loops below
// end on the second with no short last block.
constexpr size_t kBlock = 480;
constexpr size_t kStems = kRoutes * kStemsPerRoute;
// One second longer than the five that are looped. The stem data therefore reaches past the loop's
// end, and the reference's last window, seconds four to five, stays inside the buffer.
constexpr double kStemSeconds = 6.0;
constexpr size_t kLoopSeconds = 5;       // the engine's plan loops here; the reference walks the same seconds
constexpr size_t kSecondFrames = kRate;  // one second of output per iteration

// Each stem is a sine of its own pitch in its own buffer, from 110 Hz for stem 0 to 551 Hz for
// stem 63. At 288000 stereo frames a stem takes about 2.3 MB as floats and all 64 about 147 MB, so
// walking through them costs real memory traffic. Samples are interleaved, the right channel being
// the left one negated.
std::vector<std::shared_ptr<const MappedPcm>> make_pcm() {
  std::vector<std::shared_ptr<const MappedPcm>> pcm;
  const size_t frames = static_cast<size_t>(kStemSeconds * kRate);
  for (size_t s = 0; s < kStems; ++s) {
    std::vector<float> samples(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
      const float v = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * (110.0 + 7.0 * s) * i / kRate));
      samples[2 * i] = v;
      samples[2 * i + 1] = -v;
    }
    pcm.push_back(MappedPcm::from_samples(std::move(samples)));
  }
  return pcm;
}

const std::vector<std::shared_ptr<const MappedPcm>>& shared_pcm() {
  // Built on the first call and kept until the process ends. Each caller asks before its timed
  // loop starts, so generating the sines is not measured, and engine and references read the very
  // same memory.
  static const auto pcm = make_pcm();
  return pcm;
}

// Stems are laid out route by route: route r owns stems 4r to 4r+3. The references index the
// buffers the same way and scale by the same 0.5 volume; change either here and they no longer do
// equal work.
std::shared_ptr<const LoadedStemSet> song() {
  auto set = std::make_shared<LoadedStemSet>();
  set->sample_rate = kRate;
  for (size_t route = 0; route < kRoutes; ++route) {
    for (size_t s = 0; s < kStemsPerRoute; ++s) {
      LoadedStem stem;
      stem.id = "stem";
      stem.pcm = shared_pcm()[route * kStemsPerRoute + s];
      stem.frames = stem.pcm->frames();
      // One bit per route, so each stem sounds on a single route: route 3 gives mask 8. The 64-bit
      // one keeps the shift valid for routes past 31.
      stem.route_mask = uint64_t{1} << route;
      stem.volume = 0.5f;
      set->stems.push_back(std::move(stem));
    }
  }
  return set;
}

std::vector<MixerRoute> stereo_routes() {
  std::vector<MixerRoute> routes;
  // Route r takes the channel pair 2r and 2r+1, for example route 3 channels 6 and 7. The
  // references write their output in this same layout.
  for (size_t r = 0; r < kRoutes; ++r) routes.push_back(make_mixer_route(r, 2 * r, 2 * r + 1, false));
  return routes;
}

// The engine's whole path on one core: render passes whenever the queues have room, mixing in 480-frame
// blocks; one iteration plays one second of audio.
void render_and_mix(benchmark::State& bench, double rate) {
  auto st = std::make_shared<EngineState>();
  // The rate is handed over in whole thousandths, 0.75 becoming 750; rounding keeps a product that
  // lands just under a whole number from losing one.
  gw::audio::testing::arrange(*st)
      .route_count(kRoutes)
      .playback_rate_pm(static_cast<uint32_t>(std::lround(rate * 1000)))
      .stems(song());
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = static_cast<double>(kLoopSeconds);  // loops so the stems never run out
  plan->loop_start_seconds = 0.0;
  gw::audio::testing::arrange(*st).plan(plan).playing(true);
  Renderer renderer(st);
  MixerContext mixer = build_mixer_context(st, 0, 2 * kRoutes, stereo_routes(), kRate, true);
  std::vector<float> block(2 * kRoutes * kBlock);
  // Fill the queues until the renderer reports that it is ahead. This happens before timing
  // starts, so the first block finds frames waiting and the initial fill does not count as
  // playback cost.
  while (renderer.run_pass() != Renderer::Pass::Ahead) {}
  for (auto _ : bench) {
    for (size_t done = 0; done < kSecondFrames; done += kBlock) {
      mix_output_block(mixer, block);
      // Refill after each block while route 0 holds fewer than 12000 frames, a quarter of a
      // second, and stop early when a pass renders nothing. Rendering is thus paid for inside the
      // timed loop, at the pace at which the mixer consumes.
      while (st->route_queues[0].len() < 12000 && renderer.run_pass() == Renderer::Pass::Rendered) {}
    }
    benchmark::DoNotOptimize(block.data());
  }
  // A block mixed from an empty queue does less work and would make the engine look faster than it
  // is, so a single underrun turns the whole run into an error instead of a figure.
  if (st->output.underrun_counter.load() != 0) bench.SkipWithError("the mixer starved");
  // One iteration is one second of audio, so iterations per second of measured time is the
  // multiple of real time: 2 ms per iteration gives 500.
  bench.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// The same into 32 port buffers as a JACK stream takes it, 256-frame periods (the second's last one shorter).
void render_and_mix_ports(benchmark::State& bench) {
  constexpr size_t kPeriod = 256;
  auto st = std::make_shared<EngineState>();
  gw::audio::testing::arrange(*st).route_count(kRoutes).stems(song());
  auto plan = std::make_shared<CompiledPerformancePlan>();
  plan->duration_seconds = static_cast<double>(kLoopSeconds);
  plan->loop_start_seconds = 0.0;
  gw::audio::testing::arrange(*st).plan(plan).playing(true);
  Renderer renderer(st);
  MixerContext mixer = build_mixer_context(st, 0, 2 * kRoutes, stereo_routes(), kRate, true);
  std::vector<std::vector<float>> ports(2 * kRoutes, std::vector<float>(kPeriod));
  std::vector<float*> buffers;
  // These pointers stay valid because no port vector is resized after this point.
  for (auto& p : ports) buffers.push_back(p.data());
  while (renderer.run_pass() != Renderer::Pass::Ahead) {}
  for (auto _ : bench) {
    for (size_t done = 0; done < kSecondFrames; done += kPeriod) {
      // 48000 frames are 187 full periods of 256 and a last one of 128, which is what the minimum
      // yields.
      mix_output_planes(mixer, buffers, std::min(kPeriod, kSecondFrames - done));
      benchmark::DoNotOptimize(buffers.data());
      while (st->route_queues[0].len() < 12000 && renderer.run_pass() == Renderer::Pass::Rendered) {}
    }
  }
  if (st->output.underrun_counter.load() != 0) bench.SkipWithError("the mixer starved");
  bench.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// The least any mix can do: sum each route's four stems into a lane, then interleave the lanes into the
// device block.
void render_and_mix_reference(benchmark::State& bench) {
  const auto& pcm = shared_pcm();
  std::vector<float> lane(2 * kRenderChunkFrames);
  std::vector<std::vector<float>> lanes(kRoutes, std::vector<float>(2 * kSecondFrames));
  std::vector<float> device(2 * kRoutes * kSecondFrames);
  size_t second = 0;
  for (auto _ : bench) {
    // Counted in floats, not frames: successive iterations start at 0, 96000, 192000, 288000 and
    // 384000, then wrap to 0. The last window ends at 480000 of the 576000 floats in a stem.
    const size_t from = 2 * kSecondFrames * (second++ % kLoopSeconds);
    for (size_t route = 0; route < kRoutes; ++route) {
      float* out = lanes[route].data();
      // The stems are added on top of one another, so the lane must be cleared first or the
      // previous second would remain in the sum.
      std::fill(out, out + 2 * kSecondFrames, 0.0f);
      for (size_t s = 0; s < kStemsPerRoute; ++s) {
        const float* x = pcm[route * kStemsPerRoute + s]->samples() + from;
        for (size_t i = 0; i < 2 * kSecondFrames; ++i) out[i] += x[i] * 0.5f;
      }
    }
    for (size_t i = 0; i < kSecondFrames; ++i) {
      for (size_t route = 0; route < kRoutes; ++route) {
        // Frame i holds all routes side by side, two floats each: route 3 of frame 1 lands at 2 *
        // (16 + 3) = 38 and 39.
        device[2 * (kRoutes * i + route)] = lanes[route][2 * i];
        device[2 * (kRoutes * i + route) + 1] = lanes[route][2 * i + 1];
      }
    }
    benchmark::DoNotOptimize(device.data());
  }
  bench.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// The least any mix into ports can do: sum each route's four stems into a lane, then spread each period of the
// lanes into the route's two ports.
void render_and_mix_reference_ports(benchmark::State& bench) {
  constexpr size_t kPeriod = 256;
  const auto& pcm = shared_pcm();
  std::vector<std::vector<float>> lanes(kRoutes, std::vector<float>(2 * kSecondFrames));
  std::vector<std::vector<float>> ports(2 * kRoutes, std::vector<float>(kPeriod));
  size_t second = 0;
  for (auto _ : bench) {
    const size_t from = 2 * kSecondFrames * (second++ % kLoopSeconds);
    for (size_t route = 0; route < kRoutes; ++route) {
      float* out = lanes[route].data();
      std::fill(out, out + 2 * kSecondFrames, 0.0f);
      for (size_t s = 0; s < kStemsPerRoute; ++s) {
        const float* x = pcm[route * kStemsPerRoute + s]->samples() + from;
        for (size_t i = 0; i < 2 * kSecondFrames; ++i) out[i] += x[i] * 0.5f;
      }
    }
    for (size_t done = 0; done < kSecondFrames; done += kPeriod) {
      const size_t n = std::min(kPeriod, kSecondFrames - done);
      for (size_t route = 0; route < kRoutes; ++route) {
        const float* lane = lanes[route].data() + 2 * done;
        float* left = ports[2 * route].data();
        float* right = ports[2 * route + 1].data();
        for (size_t i = 0; i < n; ++i) {
          left[i] = lane[2 * i];
          right[i] = lane[2 * i + 1];
        }
      }
      // Every period overwrites the same port buffers. Marking them as used here, inside the loop,
      // keeps the compiler from dropping the writes of all periods but the last.
      benchmark::DoNotOptimize(ports.data());
    }
  }
  bench.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// The time stretcher alone, set up as the render thread sets it, on 16 lanes of already summed input; one
// iteration yields one second of output per lane.
void stretch_reference(benchmark::State& bench, double rate) {
  const auto& pcm = shared_pcm();
  std::vector<std::unique_ptr<soundtouch::SoundTouch>> lanes;
  for (size_t r = 0; r < kRoutes; ++r) {
    auto st = std::make_unique<soundtouch::SoundTouch>();
    st->setChannels(2);
    st->setSampleRate(kRate);
    // Tempo alters speed but not pitch. At 0.75 a second of output consumes about 0.75 s of input,
    // at 1.25 about 1.25 s.
    st->setTempo(rate);
    // With quick seek off, SoundTouch searches every candidate overlap position rather than a
    // coarse subset, which costs more time. The setting has to match the engine's for the
    // comparison to hold.
    st->setSetting(SETTING_USE_QUICKSEEK, 0);
    lanes.push_back(std::move(st));
  }
  // Shared by all lanes and overwritten by each call: only the number of frames received matters
  // here, not their content.
  std::vector<float> output(2 * 16384);
  const size_t input_frames = static_cast<size_t>(kStemSeconds * kRate);
  size_t at = 0;
  for (auto _ : bench) {
    for (size_t r = 0; r < lanes.size(); ++r) {
      auto& lane = lanes[r];
      size_t got = 0;
      size_t from = at;
      // Driven by output, not input, because the stretcher buffers: the first chunks may yield
      // nothing, and how much a later chunk yields varies.
      while (got < kSecondFrames) {
        // Wrap to the start when a whole chunk no longer fits, so that putSamples never reads past
        // the end of the stem.
        if (from + kRenderChunkFrames > input_frames) from = 0;
        lane->putSamples(pcm[r * kStemsPerRoute]->samples() + 2 * from, kRenderChunkFrames);
        from += kRenderChunkFrames;
        while (lane->numSamples() > 0) {
          got += lane->receiveSamples(output.data(), 16384);
        }
      }
    }
    // Move on by the input that one second of output uses up, 36000 frames at rate 0.75, so that
    // the next iteration reads fresh memory. All lanes start from this same position in their own
    // stems.
    at = (at + static_cast<size_t>(rate * kSecondFrames)) % (input_frames - kRenderChunkFrames);
    benchmark::DoNotOptimize(output.data());
  }
  bench.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

// Mixer alone: queues prefilled with one second per route, mixed in 480-frame blocks.
void mixer_per_frame(benchmark::State& bench) {
  auto st = std::make_shared<EngineState>();
  // Mask 1 is bit 0, so the click is enabled for route 0 alone. The port variant below runs
  // without a click, so the two figures differ by more than the output layout.
  gw::audio::testing::arrange(*st).playing(true).click_enabled(true).click_route_mask(1);
  MixerContext mixer = build_mixer_context(st, 0, 2 * kRoutes, stereo_routes(), kRate, true);
  std::vector<float> block(2 * kRoutes * kBlock);
  for (auto _ : bench) {
    bench.PauseTiming();
    // Read anew in each iteration so that the time stamps carry on from where the transport
    // stands. With a start of 48000 the first frame is stamped 1.0 s.
    const uint64_t start = st->transport.position.load();
    for (size_t r = 0; r < kRoutes; ++r) {
      for (size_t i = 0; i < kSecondFrames; ++i) {
        const double t = static_cast<double>(start + i) / kRate;
        st->route_queues[r].push(FrameQueueItem{t, 1.0 / kRate, 0.1f, -0.1f});
      }
    }
    bench.ResumeTiming();
    for (size_t done = 0; done < kSecondFrames; done += kBlock) mix_output_block(mixer, block);
    benchmark::DoNotOptimize(block.data());
  }
  // An item is one output frame across all 16 routes, not one frame of one route.
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kSecondFrames));
}

// The mixer as a JACK stream drives it: 256-frame blocks into 32 port buffers, no click.
void mixer_per_frame_ports(benchmark::State& bench) {
  constexpr size_t kPeriod = 256;
  auto st = std::make_shared<EngineState>();
  gw::audio::testing::arrange(*st).playing(true);
  MixerContext mixer = build_mixer_context(st, 0, 2 * kRoutes, stereo_routes(), kRate, true);
  std::vector<std::vector<float>> ports(2 * kRoutes, std::vector<float>(kPeriod));
  std::vector<float*> buffers;
  for (auto& p : ports) buffers.push_back(p.data());
  // 187 blocks of 256 make 47872 frames. Pushing a full 48000 would leave 128 frames per route
  // behind in each iteration, and the queues would keep growing.
  constexpr size_t kFrames = kSecondFrames / kPeriod * kPeriod;  // whole blocks: nothing is left over
  for (auto _ : bench) {
    bench.PauseTiming();
    const uint64_t start = st->transport.position.load();
    for (size_t r = 0; r < kRoutes; ++r) {
      for (size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(start + i) / kRate;
        st->route_queues[r].push(FrameQueueItem{t, 1.0 / kRate, 0.1f, -0.1f});
      }
    }
    bench.ResumeTiming();
    for (size_t done = 0; done < kFrames; done += kPeriod) mix_output_planes(mixer, buffers, kPeriod);
    benchmark::DoNotOptimize(buffers.data());
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kFrames));
}

// What any mixer into ports must do: each route's frames, levelled, into its two ports.
void mixer_reference_ports(benchmark::State& bench) {
  constexpr size_t kPeriod = 256;
  std::vector<std::vector<float>> frames(kRoutes, std::vector<float>(2 * kSecondFrames, 0.1f));
  std::vector<std::vector<float>> ports(2 * kRoutes, std::vector<float>(kPeriod));
  constexpr size_t kFrames = kSecondFrames / kPeriod * kPeriod;
  for (auto _ : bench) {
    for (size_t done = 0; done < kFrames; done += kPeriod) {
      for (size_t r = 0; r < kRoutes; ++r) {
        const float* in = frames[r].data() + 2 * done;
        float* left = ports[2 * r].data();
        float* right = ports[2 * r + 1].data();
        for (size_t i = 0; i < kPeriod; ++i) {
          // The factor stands in for a route's level: any value but 1 keeps one multiplication per
          // sample in the loop.
          left[i] = in[2 * i] * 0.9f;
          right[i] = in[2 * i + 1] * 0.9f;
        }
      }
      benchmark::DoNotOptimize(ports.data());
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kFrames));
}

// The least a mixer into one interleaved block must do: scale each route's frame and store it in
// its channel pair. The source is an array of the queue's own item type, so the loop strides over
// the time fields as a queue reader would, but without any queue bookkeeping.
void mixer_reference(benchmark::State& bench) {
  std::vector<std::vector<FrameQueueItem>> frames(
      kRoutes, std::vector<FrameQueueItem>(kSecondFrames, FrameQueueItem{0, 0, 0.1f, -0.1f}));
  std::vector<float> block(2 * kRoutes * kBlock);
  for (auto _ : bench) {
    for (size_t done = 0; done < kSecondFrames; done += kBlock) {
      for (size_t i = 0; i < kBlock; ++i) {
        for (size_t r = 0; r < kRoutes; ++r) {
          const FrameQueueItem& f = frames[r][done + i];
          block[2 * (kRoutes * i + r)] = f.left * 0.9f;
          block[2 * (kRoutes * i + r) + 1] = f.right * 0.9f;
        }
      }
      benchmark::DoNotOptimize(block.data());
    }
  }
  bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * kSecondFrames));
}

// Prints the usual console table and gathers each benchmark's median CPU time on the way; once all
// runs are over, it sets engine and reference figures against each other. The ratios have to wait
// until then because interleaving leaves no fixed order in which the benchmarks finish.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The aggregates also include mean and deviation; only the median is kept, as one slow
      // repetition hardly moves it.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The adjusted time is in the run's own unit, and the multiplier is that unit's count per
        // second: 2 ms becomes 2 * 1e9 / 1e3 = 2,000,000 ns. The function name is the registered
        // one without the repetition suffix, so the lookups in Finalize match.
        cpu_ns_[run.run_name.function_name] =
            run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsummary (medians; one core; reference = plain sum/copy of the same samples; engine loops: %s)\n",
                gw::audio::kernels::wide() ? "AVX2" : "plain");
    const double reference = cpu_ns_["render_mix_reference"];
    for (const char* rate : {"1.00", "0.75", "1.25"}) {
      const std::string name = std::string("render_mix_16x4/rate:") + rate;
      // A benchmark filtered out on the command line has no entry, so its line is skipped.
      if (!cpu_ns_.count(name)) continue;
      // Nanoseconds spent per second of audio: 2,000,000 here prints as 500x real time, and
      // against a reference of 1,000,000 as 2.00x its cost.
      const double ns = cpu_ns_[name];
      std::printf(
          "  render+mix 16 routes x 4 stems at rate %s: %7.1fx real time; %5.2fx the plain sum's cost (plain sum %.1fx "
          "real time)\n",
          rate, 1e9 / ns, ns / reference, 1e9 / reference);
      const std::string stretch = std::string("stretch_16_lanes/rate:") + rate;
      // The stretcher is registered only for 0.75 and 1.25, so rate 1.00 prints no such line.
      if (cpu_ns_.count(stretch)) {
        std::printf("      %5.2fx the time stretcher alone on 16 lanes (%.1fx real time)\n", ns / cpu_ns_[stretch],
                    1e9 / cpu_ns_[stretch]);
      }
    }
    if (cpu_ns_.count("render_mix_16x4_ports") && cpu_ns_.count("render_mix_reference_ports")) {
      const double ns = cpu_ns_["render_mix_16x4_ports"];
      const double ref = cpu_ns_["render_mix_reference_ports"];
      std::printf(
          "  render+mix 16 routes x 4 stems into 32 ports, 256-frame periods: %7.1fx real time; %5.2fx the plain "
          "sum's cost (plain sum %.1fx real time)\n",
          1e9 / ns, ns / ref, 1e9 / ref);
    }
    if (cpu_ns_.count("mixer_16_routes_ports") && cpu_ns_.count("mixer_reference_ports")) {
      // Must equal kFrames in the two port benchmarks, 47872. An iteration of 4,787,200 ns then
      // gives 100 ns per frame, or 6.25 ns per route-frame.
      const double frames = static_cast<double>(kSecondFrames / 256 * 256);
      const double mix = cpu_ns_["mixer_16_routes_ports"] / frames;
      const double ref = cpu_ns_["mixer_reference_ports"] / frames;
      std::printf(
          "  mixer at 16 routes into 32 ports, 256-frame blocks: %.1f ns per frame (%.2f ns per route-frame); %.1fx "
          "the "
          "reference's %.2f ns per frame\n",
          mix, mix / kRoutes, mix / ref, ref);
    }
    if (cpu_ns_.count("mixer_16_routes") && cpu_ns_.count("mixer_reference")) {
      const double mix = cpu_ns_["mixer_16_routes"] / kSecondFrames;
      const double ref = cpu_ns_["mixer_reference"] / kSecondFrames;
      std::printf(
          "  mixer at 16 routes: %.1f ns per frame (%.2f ns per route-frame); %.1fx the reference's %.2f ns per "
          "frame\n",
          mix, mix / kRoutes, mix / ref, ref);
    }
  }

 private:
  // CPU nanoseconds per iteration, keyed by the name given to RegisterBenchmark.
  std::map<std::string, double> cpu_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--plain_loops") continue;
    // Takes effect before any benchmark runs, so all engine figures of this process come from the
    // plain loops, and the summary says so.
    gw::audio::kernels::set_wide(false);
    // Close the gap so that the benchmark library sees only its own flags: {bench, --plain_loops,
    // --x} becomes {bench, --x} with argc 2.
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  const auto each = [](benchmark::internal::Benchmark* b) {
    // Seven repetitions make the median the fourth value in order, a time that was really measured
    // rather than the mean of two.
    b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
  };
  // Finalize looks these names up as literal strings, so a renamed benchmark silently drops out of
  // the summary unless both places change.
  each(benchmark::RegisterBenchmark("render_mix_16x4/rate:1.00", render_and_mix, 1.0));
  each(benchmark::RegisterBenchmark("render_mix_16x4/rate:0.75", render_and_mix, 0.75));
  each(benchmark::RegisterBenchmark("render_mix_16x4/rate:1.25", render_and_mix, 1.25));
  each(benchmark::RegisterBenchmark("render_mix_reference", render_and_mix_reference));
  each(benchmark::RegisterBenchmark("render_mix_16x4_ports", render_and_mix_ports));
  each(benchmark::RegisterBenchmark("render_mix_reference_ports", render_and_mix_reference_ports));
  each(benchmark::RegisterBenchmark("stretch_16_lanes/rate:0.75", stretch_reference, 0.75));
  each(benchmark::RegisterBenchmark("stretch_16_lanes/rate:1.25", stretch_reference, 1.25));
  each(benchmark::RegisterBenchmark("mixer_16_routes", mixer_per_frame));
  each(benchmark::RegisterBenchmark("mixer_reference", mixer_reference));
  each(benchmark::RegisterBenchmark("mixer_16_routes_ports", mixer_per_frame_ports));
  each(benchmark::RegisterBenchmark("mixer_reference_ports", mixer_reference_ports));
  std::vector<char*> args(argv, argv + argc);
  // The argument list keeps a bare pointer into this string, so it must live until Initialize has
  // parsed the flags.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  // Only the prefix is compared, so an explicit =false from the user also counts as a choice and
  // is left alone.
  for (char* a : args) chosen = chosen || std::string(a).starts_with("--benchmark_enable_random_interleaving");
  if (!chosen) args.insert(args.begin() + 1, interleave.data());
  // Taken before the terminating null is appended, so argc leaves it out while argv[argc] is still
  // null, as C programs expect.
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
