/*
 * Exercises stem loading and prefetching through a started engine: short sine files are decoded
 * into a PCM cache in a temporary folder, and the cases then read the engine's state and the cache
 * to see what was installed or kept. Generation counters decide the outcome: a load installs its
 * song if the transport's generation is still the one it was given, and a prefetch goes on until a
 * newer one begins. Cases about overlapping work read a stem from a pipe, which holds its decode
 * open until the test writes the bytes. Their order matters: spawn, wait for the reader, make any
 * change, feed, then wait for the result.
 */
#include "audio/facade/loading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/transport.h"
#include "audio/facade/audio_engine.h"
#include "audio/testing/audio_test_support.h"
#include "audio/testing/engine_state_builder.h"
#include "audio/testing/pipe_stem.h"
#include "audio/testing/test_audio_files.h"
#include "base/runtime.h"

namespace gw::audio {
namespace {

using testing::PipeStem;
using testing::run_tool;
using testing::TempFolder;

// Writes at 48000 Hz, the rate the cases expect of the loaded set, so a length in seconds gives an
// exact frame count: 0.5 s is 24000 frames. The -D switch turns dithering off, which keeps random
// noise out of the samples.
void make_wav(const std::string& path, double seconds) {
  run_tool("sox -D -n -r 48000 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) + " sine 440");
}

// The defaults describe a plain stem: unit gain, no offset, enabled, on the first output. A case
// therefore spells out just the settings it is about.
AudioStemInput stem(std::string id, std::string path, double volume = 1.0, double offset_ms = 0.0,
                    std::string output = "output-1", bool enabled = true) {
  return AudioStemInput{std::move(id), std::move(path), enabled, volume, offset_ms, std::move(output)};
}

// Gives each case its own engine, cache folder and three source files of different lengths, so a
// length or frame count tells which file was loaded. Members are destroyed in reverse order: the
// fixture drops its engine before the runtime, and both before the folders that hold the files.
// The members are public because some cases reach them through a plain StemLoading reference in a
// lambda.
class StemLoading : public ::testing::Test {
 public:
  StemLoading() {
    EngineStartOptions options;
    options.sweep_temp_files = false;
    options.pcm_cache.temp_folder = cache_dir_.path();
    EngineSettings settings;
    settings.queue_capacity = 4096;  // full-size queues cost tens of megabytes; nothing plays here
    settings.render_fill_frames = 2048;
    settings.render_idle_sleep = std::chrono::microseconds(500);
    engine_ = AudioEngine::start(settings, options);
    a_ = src_.file("a.wav");
    b_ = src_.file("b.wav");
    c_ = src_.file("c.wav");
    make_wav(a_, 0.5);
    make_wav(b_, 0.6);
    make_wav(c_, 0.25);
  }

  // Two results are nested here: the outer one says whether the task ran to its end, the inner one
  // is the load's own answer. Both failures are folded into one Result, so a case checks a single
  // error text.
  Result<double> load(std::vector<AudioStemInput> stems) {
    auto outcome = runtime_.block_on(engine_->load_stems(std::move(stems)));
    if (!outcome.ok()) return err(outcome.error_text());
    return std::move(outcome).value();
  }
  Result<void> prefetch(std::vector<std::string> paths) {
    auto outcome = runtime_.block_on(engine_->prefetch_stems(std::move(paths)));
    if (!outcome.ok()) return err(outcome.error_text());
    return std::move(outcome).value();
  }
  // The rate is part of the key, so it must equal the rate the engine decodes at; with another
  // rate the holds_ checks would ask about a different entry.
  std::string key(const std::string& path) { return pcm_cache_key(path, 48000).value(); }

  EngineState& st() { return *engine_->state; }

  TempFolder src_;
  TempFolder cache_dir_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<AudioEngine> engine_;
  std::string a_, b_, c_;
};

TEST_F(StemLoading, InstallsTheSongWithClampedStemSettings) {
  // Fills the state with leftovers of an earlier song, each unlike what a load should leave, so
  // the checks below prove a reset and not merely a default value.
  testing::arrange(st())
      .route_count(2)
      .route_ids({"output-1", "output-2"})
      .playback_rate_pm(1250)
      .playing(true)
      .position(1000)
      .plan(std::make_shared<CompiledPerformancePlan>())
      .warning("old warning")
      .transition_wait_until_ms(99999)
      .pedalboard_failed(true);
  // These counters are compared with their values before the load, since arranging the state may
  // already have moved them.
  const uint64_t setlist_generation = st().setlist.setlist_generation.load();
  const uint64_t song_counter = st().setlist.setlist_song_counter.load();
  const uint64_t render_generation = st().render.render_generation.load();

  Result<double> seconds = load({
      stem("a", a_, 3, 7000, "output-1"),
      stem("b", b_, -1, -7000, "*"),
      stem("a2", a_, 0.5, 2.5, "output-2"),
      stem("b2", b_, 1, -2.5, "output-1", false),
  });
  ASSERT_TRUE(seconds.ok()) << seconds.error_text();
  EXPECT_DOUBLE_EQ(*seconds, 0.5) << "the first stem's length, whatever the others hold";

  const auto set = st().stems_slot.load();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->stems.size(), 4u);
  EXPECT_EQ(set->sample_rate, 48000u);
  struct Expect {
    const char* id;
    int64_t offset;
    float volume;
    uint64_t mask;
    bool enabled;
    uint64_t frames;
  };
  // Volumes are held to 0 to 2 and offsets to 5000 ms either way: 3 becomes 2, -1 becomes 0, 7000
  // becomes 5000. Half milliseconds round away from zero, so 2.5 gives 3 and -2.5 gives -3. The
  // mask has one bit per route in the arranged order: output-1 is 1, output-2 is 2 and * takes
  // both, 3. Frames are seconds times 48000, so 0.6 s is 28800.
  const Expect expected[] = {{"a", 5000, 2.0f, 1, true, 24000},
                             {"b", -5000, 0.0f, 3, true, 28800},
                             {"a2", 3, 0.5f, 2, true, 24000},
                             {"b2", -3, 1.0f, 1, false, 28800}};
  for (size_t i = 0; i < 4; ++i) {
    const LoadedStem& s = set->stems[i];
    EXPECT_EQ(s.id, expected[i].id);
    EXPECT_EQ(s.offset_ms, expected[i].offset) << s.id;
    EXPECT_EQ(s.volume, expected[i].volume) << s.id;
    EXPECT_EQ(s.route_mask, expected[i].mask) << s.id;
    EXPECT_EQ(s.enabled, expected[i].enabled) << s.id;
    EXPECT_EQ(s.frames, expected[i].frames) << s.id;
    ASSERT_NE(s.pcm, nullptr);
    ASSERT_NE(s.peaks, nullptr);
  }
  EXPECT_EQ(set->stems[0].pcm, set->stems[2].pcm) << "one file is decoded once";

  EXPECT_EQ(st().transport.duration_frames.load(), 24000u);
  // The output length allows for the playback rate of 1250 per mille: 24000 / 1.25 = 19200 frames.
  EXPECT_EQ(st().transport.duration_out_frames.load(), 19200u);
  EXPECT_EQ(st().transport.position.load(), 0u);
  EXPECT_FALSE(st().transport.playing.load());
  EXPECT_EQ(st().plan_slot.load(), nullptr) << "a plan must be applied again for the new song";
  EXPECT_EQ(st().transport.transport_generation.load(), 2u) << "at the request and at the install";
  EXPECT_GT(st().render.render_generation.load(), render_generation);
  EXPECT_EQ(st().setlist.setlist_generation.load(), setlist_generation + 1);
  EXPECT_EQ(st().setlist.setlist_song_counter.load(), song_counter + 1) << "the old song's timelines end";
  EXPECT_EQ(st().setlist.transition_wait_until_ms.load(), 0u) << "no stale countdown";
  EXPECT_FALSE(st().setlist.pedalboard_failed.load());
  EXPECT_EQ(engine_->preset_timeline_generation->load(), 1u);
  EXPECT_FALSE(st().setlist.warning.read().has_value());
}

TEST_F(StemLoading, SingleFileLoadIsTheStemMainOnTheFirstOutput) {
  // The value() call here unwraps the task's outcome alone; the load's own result is checked on
  // the next line.
  Result<double> seconds = runtime_.block_on(engine_->load(a_)).value();
  ASSERT_TRUE(seconds.ok()) << seconds.error_text();
  EXPECT_DOUBLE_EQ(*seconds, 0.5);
  const auto set = st().stems_slot.load();
  ASSERT_EQ(set->stems.size(), 1u);
  const LoadedStem& s = set->stems[0];
  EXPECT_EQ(s.id, "main");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.volume, 1.0f);
  EXPECT_EQ(s.offset_ms, 0);
  EXPECT_EQ(s.route_mask, 1u);
}

TEST_F(StemLoading, AFailedLoadStopsPlaybackAndKeepsThePreviousSong) {
  struct Case {
    const char* name;
    std::vector<AudioStemInput> stems;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "no audio stems"},
      {"missing file", {stem("a", a_), stem("x", src_.file("gone.wav"))}, "No such file or directory (os error 2)"},
      {"unknown output", {stem("a", a_, 1, 0, "output-7")}, "unknown audio output id: output-7"},
  };
  // Installs a song first, so that keeping the previous one can be told apart from having none.
  ASSERT_TRUE(load({stem("prev", c_)}).ok());
  for (const Case& c : cases) {
    const auto previous = st().stems_slot.load();
    const uint64_t generation = st().transport.transport_generation.load();
    const uint64_t setlist_generation = st().setlist.setlist_generation.load();
    // Set again for every case, because the failed load before it has cleared both flags.
    testing::arrange(st()).playing(true).setlist_active(true);
    Result<double> r = load(c.stems);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.error) << c.name;
    EXPECT_EQ(st().stems_slot.load(), previous) << c.name;
    EXPECT_FALSE(st().transport.playing.load()) << c.name;
    EXPECT_FALSE(st().setlist.setlist_active.load()) << c.name;
    EXPECT_EQ(st().setlist.setlist_generation.load(), setlist_generation + 1) << c.name;
    // One step, from the request. A load that succeeds moves it by two, so this also shows that
    // the install was not reached.
    EXPECT_EQ(st().transport.transport_generation.load(), generation + 1) << c.name;
  }
}

TEST_F(StemLoading, LoadingTheSameFilesAgainDecodesNothing) {
  ASSERT_TRUE(load({stem("a", a_), stem("b", b_)}).ok());
  const auto first = st().stems_slot.load();
  const size_t files = cache_dir_.pcm_files();
  // The same files in the opposite order: the PCM pointers must swap places with them, which shows
  // that entries are found by file and not by position in the list.
  ASSERT_TRUE(load({stem("b", b_), stem("a", a_)}).ok());
  const auto second = st().stems_slot.load();
  EXPECT_EQ(cache_dir_.pcm_files(), files);
  EXPECT_EQ(second->stems[0].pcm, first->stems[1].pcm);
  EXPECT_EQ(second->stems[1].pcm, first->stems[0].pcm);
}

TEST_F(StemLoading, StemsDecodeSideBySideAndKeepTheirOrder) {
  // With a single thread the third stem could not be opened until the first had finished, and the
  // first gets no bytes until the third has a reader.
  if (stem_decode_threads() < 2) GTEST_SKIP() << "one decoding thread on this machine";
  // Each pipe waits for the test: the third stem is opened while the first is still decoding.
  PipeStem first(src_.file("first.wav")), third(src_.file("third.wav"));
  // Spawned rather than blocked on, because this thread has to feed the pipes while the load is
  // running.
  auto pending =
      runtime_.spawn(engine_->load_stems({stem("one", first.path()), stem("a", a_), stem("three", third.path())}));
  third.wait_for_reader();
  first.wait_for_reader();
  // The third stem gets its bytes first and may finish first; the installed set must still follow
  // the order of the request.
  third.feed(testing::read_bytes(c_));
  first.feed(testing::read_bytes(c_));
  Result<double> seconds = pending.wait().value();
  ASSERT_TRUE(seconds.ok()) << seconds.error_text();
  EXPECT_DOUBLE_EQ(*seconds, 0.25);
  const auto set = st().stems_slot.load();
  ASSERT_EQ(set->stems.size(), 3u);
  const std::pair<const char*, uint64_t> expected[] = {{"one", 12000}, {"a", 24000}, {"three", 12000}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(set->stems[i].id, expected[i].first);
    EXPECT_EQ(set->stems[i].frames, expected[i].second) << expected[i].first;
  }
}

TEST_F(StemLoading, TheFirstFailingStemInTheListAnswersAndLaterStemsAreNotCached) {
  const std::string notes = src_.file("notes.wav");
  std::ofstream(notes) << "not audio at all";
  const std::string gone = src_.file("gone.wav");
  struct Case {
    const char* name;
    std::vector<AudioStemInput> stems;
    std::string error;
  };
  // The first two cases hold the same two bad stems in swapped order, so the error has to follow
  // the list and not whichever decode fails soonest.
  const std::vector<Case> cases = {
      {"undecodable before missing",
       {stem("a", a_), stem("n", notes), stem("g", gone), stem("b", b_)},
       "Invalid data found when processing input"},
      {"missing before undecodable",
       {stem("a", a_), stem("g", gone), stem("n", notes), stem("b", b_)},
       "No such file or directory (os error 2)"},
      {"unknown output before undecodable",
       {stem("a", a_, 1, 0, "output-9"), stem("n", notes), stem("b", b_)},
       "unknown audio output id: output-9"},
  };
  for (const Case& c : cases) {
    // A new cache for each case, put in place before the load; otherwise entries kept by an
    // earlier case would answer the checks below.
    const auto fresh = std::make_shared<PcmCache>(PcmCacheSettings{.temp_folder = cache_dir_.path()});
    engine_->pcm_cache = fresh;
    Result<double> r = load(c.stems);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.error) << c.name;
    // In the unknown output case the failing stem is this very file, so its decoded audio has to
    // stay cached even though its output was refused.
    EXPECT_TRUE(fresh->holds_budgeted(key(a_))) << c.name << ": stems before the failure stay cached";
    EXPECT_FALSE(fresh->holds_budgeted(key(b_))) << c.name << ": nothing after it is kept";
  }
}

TEST_F(StemLoading, TransportChangeWhileDecodingSupersedesTheLoad) {
  struct Case {
    const char* name;
    std::function<void(StemLoading&)> meanwhile;
    std::string installed;  // id of the first loaded stem afterwards, "" = none
  };
  const std::vector<Case> cases = {
      {"pause", [](StemLoading& t) { pause(t.st()); }, ""},
      {"seek", [](StemLoading& t) { seek(t.st(), 1.0); }, ""},
      {"play", [](StemLoading& t) { play(t.engine_->state); }, ""},
      {"a newer load", [](StemLoading& t) { ASSERT_DOUBLE_EQ(t.load({stem("newer", t.b_)}).value(), 0.6); }, "newer"},
  };
  const std::string wav = testing::read_bytes(a_);
  int n = 0;
  for (const Case& c : cases) {
    // Starts each case without a song, so an empty id afterwards means that the superseded load
    // installed nothing.
    engine_->unload();
    PipeStem pipe(src_.file("pipe" + std::to_string(n++) + ".wav"));
    auto pending = runtime_.spawn(engine_->load_stems({stem("old", pipe.path())}));
    // Once the pipe has a reader, the load has taken its generation and is decoding. A change made
    // earlier could come before the request and would then supersede nothing.
    pipe.wait_for_reader();
    c.meanwhile(*this);
    // The old load can finish decoding only now, after the change, and so meets the newer
    // generation when it comes to install.
    pipe.feed(wav);
    Result<double> r = pending.wait().value();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), "audio loading superseded") << c.name;
    const auto set = st().stems_slot.load();
    EXPECT_EQ(set ? set->stems[0].id : "", c.installed) << c.name;
  }
}

TEST_F(StemLoading, StaleLoadTaskInstallsNothing) {
  testing::arrange(st()).transport_generation(9);
  // Calls the blocking step directly, with generation 8 against the transport's 9, since going
  // through the engine would make a new request with a current generation.
  Result<double> r = load_stems_task(st(), *engine_->pcm_cache, {stem("a", a_)}, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "audio loading superseded");
  EXPECT_EQ(st().stems_slot.load(), nullptr);
  // A stale task must leave the counter alone as well; moving it would supersede the load that is
  // current.
  EXPECT_EQ(st().transport.transport_generation.load(), 9u);
  EXPECT_TRUE(engine_->pcm_cache->holds_budgeted(key(a_))) << "decoded work stays in the cache";
}

TEST_F(StemLoading, PrefetchKeepsFilesUpToTheFirstFailure) {
  PcmCache& cache = *engine_->pcm_cache;
  Result<void> r = prefetch({a_, src_.file("gone.wav"), b_});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(cache.holds_prefetched(key(a_)));
  EXPECT_FALSE(cache.holds_budgeted(key(b_)));

  // An empty list is still a prefetch of its own: it begins generation 2 after the failed one's 1,
  // and that is what drops the files kept before.
  ASSERT_TRUE(prefetch({}).ok());
  EXPECT_FALSE(cache.holds_prefetched(key(a_))) << "a new prefetch empties the map";
  EXPECT_EQ(cache.prefetch_generation(), 2u);
}

TEST_F(StemLoading, PrefetchLimitIs128Paths) {
  PcmCache& cache = *engine_->pcm_cache;
  // The limit counts paths, not different files, so 128 copies of one path reach it with a single
  // short file to decode.
  ASSERT_TRUE(prefetch(std::vector<std::string>(128, c_)).ok());
  EXPECT_TRUE(cache.holds_prefetched(key(c_)));
  Result<void> r = prefetch(std::vector<std::string>(129, a_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "too many prefetch stems");
  EXPECT_EQ(cache.prefetch_generation(), 1u) << "a refused request leaves the running prefetch alone";
  EXPECT_TRUE(cache.holds_prefetched(key(c_)));
}

TEST_F(StemLoading, NewerPrefetchSupersedesOneThatIsDecoding) {
  PcmCache& cache = *engine_->pcm_cache;
  PipeStem pipe(src_.file("pipe.wav"));
  auto first = runtime_.spawn(engine_->prefetch_stems({pipe.path(), b_}));
  // Makes sure the first prefetch has begun and is held in its first file; otherwise the one for
  // c_ might start first and be the one superseded.
  pipe.wait_for_reader();
  ASSERT_TRUE(prefetch({c_}).ok());
  pipe.feed(testing::read_bytes(a_));
  Result<void> r = first.wait().value();
  EXPECT_TRUE(r.ok()) << "a superseded prefetch ends quietly";
  EXPECT_TRUE(cache.holds_prefetched(key(c_)));
  // Both places a file can be held are checked, as b_ must not have been decoded into either.
  EXPECT_FALSE(cache.holds_budgeted(key(b_))) << "the first prefetch stopped after its current file";
  EXPECT_FALSE(cache.holds_prefetched(key(b_)));
}

}  // namespace
}  // namespace gw::audio
