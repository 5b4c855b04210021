/*
 * Checks the hub, the single-answer rule of Invocation and the page protocol against a page that
 * records its frames in memory. Hub answers come from other threads, so those tests send messages
 * and then block in wait_for until enough frames have arrived. The parser tests call
 * parse_page_message directly and need no threads.
 */
#include "shell/hub.h"

#include <gtest/gtest.h>

#include "shell/secrets.h"

#include <future>
#include <set>

#include "base/json.h"

namespace gw::shell {
namespace {

using nlohmann::json;

// Collects what the core sends to one page.
class RecordingPage final : public PageLink {
 public:
  // Runs on whichever thread answers. Storing parsed values lets the tests compare content without
  // regard to member order or spacing.
  void send(std::string frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(json::parse(frame));
    cv_.notify_all();
  }
  // Returns once n frames are there or after ten seconds, so the result may be shorter than n.
  // Check its size or use at() before relying on an index.
  std::vector<json> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

PageMessage command(int id, std::string name, json args = json::object()) {
  return PageMessage{.id = id, .cmd = std::move(name), .op = {}, .args = std::move(args)};
}

TEST(Hub, RunsEveryCommandOnOneCommandThreadInArrivalOrder) {
  auto hub = std::make_shared<Hub>();
  std::mutex mu;
  std::vector<std::string> order;
  std::set<std::thread::id> threads;
  // The answer is sent from inside this handler, while it still holds mu.
  hub->set_handler([&](std::shared_ptr<Invocation> inv) {
    std::lock_guard lock(mu);
    order.push_back(inv->command());
    threads.insert(std::this_thread::get_id());
    inv->resolve("null");
    return true;
  });
  auto page = std::make_shared<RecordingPage>();
  // Two producers, each with its own sequence: each sequence must stay in order.
  auto produce = [&](char tag) {
    // Both producers use ids 0 to 49, so the ids repeat; the order is judged by the names "a0" to
    // "a49" and "b0" to "b49".
    for (int i = 0; i < 50; ++i) hub->invoke(command(i, std::string(1, tag) + std::to_string(i)), page);
  };
  std::thread a(produce, 'a'), b(produce, 'b');
  a.join();
  b.join();
  ASSERT_EQ(page->wait_for(100).size(), 100u);
  // The last answer can arrive before its handler call has returned, so the collected data is read
  // under the lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  // How the two sequences interleave is left open. Each is filtered out by its tag, must count up
  // without gaps and must reach 50.
  for (char tag : {'a', 'b'}) {
    int next = 0;
    for (const auto& name : order) {
      if (name[0] == tag) {
        EXPECT_EQ(name, std::string(1, tag) + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, 50);
  }
}

TEST(Hub, AnswersWhatTheHandlerDoesNotAnswer) {
  auto hub = std::make_shared<Hub>();
  auto page = std::make_shared<RecordingPage>();
  hub->invoke(command(1, "before_any_handler"), page);
  // Waiting here makes sure the first command runs while no handler is set.
  page->wait_for(1);
  std::shared_ptr<Invocation> parked;
  hub->set_handler([&](std::shared_ptr<Invocation> inv) {
    const auto& name = inv->command();
    if (name == "throws") throw std::runtime_error("boom");
    // The hub takes true as handled, then lets go of the last reference, and the error answer
    // comes from the invocation's end. That happens before the next command starts, so the frame
    // keeps its place.
    if (name == "dropped") return true;  // claims it, then loses it
    // The first answer stands: the hub's own "not found" is refused, and the page sees one frame
    // for id 5.
    if (name == "answered_then_declined") {
      inv->resolve("1");
      return false;
    }
    // The reply text is not valid JSON and must become an error instead of breaking the frame.
    if (name == "bad_reply") {
      inv->resolve("{not json");
      return true;
    }
    if (name == "ok") {
      inv->resolve(R"({"b":1,"a":[true,null]})");
      return true;
    }
    return false;
  });
  // The capital and the trailing blank must survive, as names are neither trimmed nor folded;
  // hence the two blanks in the expected text.
  hub->invoke(command(2, "Metro_set "), page);
  hub->invoke(command(3, "throws"), page);
  hub->invoke(command(4, "dropped"), page);
  hub->invoke(command(5, "answered_then_declined"), page);
  hub->invoke(command(6, "bad_reply"), page);
  hub->invoke(command(7, "ok"), page);
  // One thread runs these commands in order, so frame i belongs to id i + 1.
  auto frames = page->wait_for(7);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0], json({{"id", 1}, {"error", "Command before_any_handler not found"}}));
  EXPECT_EQ(frames[1], json({{"id", 2}, {"error", "Command Metro_set  not found"}}));
  EXPECT_EQ(frames[2], json({{"id", 3}, {"error", "internal error: command throws failed: boom"}}));
  EXPECT_EQ(frames[3], json({{"id", 4}, {"error", "internal error: command dropped ended without an answer"}}));
  EXPECT_EQ(frames[4], json({{"id", 5}, {"ok", 1}}));
  EXPECT_EQ(frames[5], json({{"id", 6}, {"error", "internal error: command bad_reply produced an invalid reply"}}));
  EXPECT_EQ(frames[6], json::parse(R"({"id":7,"ok":{"b":1,"a":[true,null]}})"));
}

TEST(Invocation, IsAnsweredExactlyOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave detached threads behind
  // The inner scope destroys the invocation before the comparison, so an extra answer given at its
  // end would show up here too.
  std::vector<Answer> answers;
  {
    auto inv = Invocation::create("x", json::object(), [&](Answer a) { answers.push_back(std::move(a)); });
    inv->reject("first");
    EXPECT_FALSE(inv->try_reject("second"));
    // In a debug build the second answer must abort, which a child process tries out. In a release
    // build the statement simply runs, and the list below must still hold only the first answer.
    EXPECT_DEBUG_DEATH(inv->resolve("2"), "answered twice");
  }
  EXPECT_EQ(answers, (std::vector<Answer>{{false, "first"}}));
}

TEST(Invocation, ReadsChannelsOnlyFromChannelValues) {
  std::vector<std::pair<std::int64_t, std::string>> sent;
  auto inv = Invocation::create(
      "upload_file", json::parse(R"({"onProgress":{"__channel":7}})"), [](Answer) {},
      [&](std::int64_t c, std::string m) {
        sent.emplace_back(c, std::move(m));
        return true;
      });
  // A channel is recognised by an object whose sole member is an integer "__channel".
  auto channel = inv->channel(inv->args()["onProgress"]);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send_json(json{{"sentBytes", 5}, {"totalBytes", 10}}));
  // Text that is not JSON is accepted but reaches the page as null.
  EXPECT_TRUE(channel->send("not json"));
  EXPECT_EQ(sent, (std::vector<std::pair<std::int64_t, std::string>>{{7, R"({"sentBytes":5,"totalBytes":10})"},
                                                                     {7, "null"}}));
  // In turn: a text number, a fraction, an extra member, a bare number and null.
  for (const char* other : {R"({"__channel":"7"})", R"({"__channel":1.5})", R"({"__channel":7,"x":1})", "7", "null"})
    EXPECT_FALSE(inv->channel(json::parse(other))) << other;
  inv->resolve("null");
}

TEST(PageProtocol, ReadsPageMessages) {
  // std::get throws when the variant holds the other alternative, so a frame judged wrongly fails
  // the test.
  auto ok = [](std::string_view frame) { return std::get<PageMessage>(parse_page_message(frame)); };
  auto bad = [](std::string_view frame) { return std::get<PageMessageError>(parse_page_message(frame)); };

  auto m = ok(R"({"id":3,"cmd":"audio_seek","args":{"seconds":12}})");
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(m.cmd, "audio_seek");
  EXPECT_EQ(std::get<json>(m.args), json({{"seconds", 12}}));
  EXPECT_EQ(std::get<json>(ok(R"({"id":"a","cmd":"audio_play"})").args), json::object());
  // "AP8Q" stands for the values 0, 15, 60 and 16, whose 24 bits regroup into 0x00, 0xff and 0x10.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(ok(R"({"id":1,"cmd":"x","bytes":"AP8Q"})").args),
            (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(ok(R"({"id":4,"op":"window:destroy"})").op, "window:destroy");
  // A member given twice keeps its later value, and the records that refuse one can tell.
  const json plan = std::get<json>(ok(R"({"id":6,"cmd":"p","args":{"plan":{"blocks":[],"blocks":[1]}}})").args)["plan"];
  EXPECT_EQ(plan["blocks"], json::array({1}));
  EXPECT_TRUE(gw::json::detail::given_twice(plan, "blocks"));

  // An array has no members, so there is no id to answer to.
  EXPECT_FALSE(bad("[1]").id);
  // Nesting this deep must end in an error answer carrying the parser's own text.
  EXPECT_EQ(bad(std::string(200, '[') + std::string(200, ']')).text, "invalid message: recursion limit exceeded");
  EXPECT_FALSE(bad(R"({"cmd":"x"})").id);
  // The command is unusable but the id was read, so the error can still reach its request.
  EXPECT_EQ(bad(R"({"id":5,"cmd":7})").id, 5);
  EXPECT_EQ(bad(R"({"id":5,"cmd":"x","bytes":"@@"})").text, "invalid message: bytes must be base64 text");
}

TEST(PageProtocol, ReadsByteBodiesAsBase64) {
  using Bytes = std::vector<std::uint8_t>;
  // "+/8=" holds 62, 63 and 60, which give 0xfb and 0xff with two bits left over. "QR==" holds 16
  // and 17: the first eight bits are 'A' and the remaining 0001 is dropped. In "QQ=A" the padding
  // is not at the end, so it is not stripped and fails the alphabet check.
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"", Bytes{}},
      {"QQ==", Bytes{'A'}},
      {"QQ", Bytes{'A'}},  // padding may be left off
      {"QUI=", Bytes{'A', 'B'}},
      {"QUJD", Bytes{'A', 'B', 'C'}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"QR==", Bytes{'A'}},  // stray bits past the last byte are ignored
      {"Q", std::nullopt},   // a lone character holds no byte
      {"QQ=A", std::nullopt},
      {"Q Q=", std::nullopt},
      {"QQ==\n", std::nullopt},
      {"-_8=", std::nullopt},  // the URL alphabet is not this one
  };
  // The cases go through whole frames because the decoder itself is local to its source file.
  for (const auto& [text, bytes] : cases) {
    const auto parsed = parse_page_message(json({{"id", 1}, {"cmd", "x"}, {"bytes", text}}).dump());
    if (bytes) {
      ASSERT_TRUE(std::holds_alternative<PageMessage>(parsed)) << text;
      EXPECT_EQ(std::get<Bytes>(std::get<PageMessage>(parsed).args), *bytes) << text;
    } else {
      ASSERT_TRUE(std::holds_alternative<PageMessageError>(parsed)) << text;
      EXPECT_EQ(std::get<PageMessageError>(parsed).text, "invalid message: bytes must be base64 text") << text;
    }
  }
}

TEST(PageProtocol, EmitsEventsToEveryAttachedPage) {
  auto hub = std::make_shared<Hub>();
  auto a = std::make_shared<RecordingPage>();
  auto b = std::make_shared<RecordingPage>();
  hub->attach(a);
  hub->attach(b);
  {
    // The hub keeps only a weak reference, so this page is destroyed at the end of the block and
    // the events below must pass it by.
    auto gone = std::make_shared<RecordingPage>();
    hub->attach(gone);
  }
  hub->handle().emit("stage-power-problem", R"("Power worker stopped")");
  hub->handle().emit_json("stage-power-problem", json(nullptr));
  for (auto* page : {a.get(), b.get()})
    EXPECT_EQ(page->wait_for(2),
              (std::vector<json>{{{"event", "stage-power-problem"}, {"payload", "Power worker stopped"}},
                                 {{"event", "stage-power-problem"}, {"payload", nullptr}}}));
}

// Supplies a key without any system key store, so protect and unprotect can run inside the test.
class FixedKey final : public platform::SecretKeyStore {
 public:
  char tag() const override { return 'k'; }
  Result<platform::SecretKey> key(bool) override { return platform::SecretKey{}; }
};

TEST(Hub, AnswersSecretOperationsWhileACommandHoldsTheCommandThread) {
  auto hub = std::make_shared<Hub>();
  auto page = std::make_shared<RecordingPage>();
  const auto op = [](int id, std::string_view name, std::string text) {
    return PageMessage{.id = id, .cmd = {}, .op = std::string(name), .args = json{{"text", std::move(text)}}};
  };
  // No vault is set yet, so the refusal is sent straight from this call and no secret thread is
  // started.
  hub->secret_operation(op(1, kProtectOp, "x"), page);
  EXPECT_EQ(page->wait_for(1).at(0), (json{{"id", 1}, {"error", "protected texts are not available here"}}));

  std::vector<std::unique_ptr<platform::SecretKeyStore>> stores;
  stores.push_back(std::make_unique<FixedKey>());
  hub->set_vault(std::make_shared<SecretVault>(std::move(stores)));
  std::promise<void> release;
  hub->set_handler([&](std::shared_ptr<Invocation> inv) {
    // Holds the command thread until the test sets the promise. get_future may be called once per
    // promise, so this handler can serve a single command.
    release.get_future().wait();
    inv->resolve("null");
    return true;
  });
  hub->invoke(command(2, "slow"), page);
  hub->secret_operation(op(3, kProtectOp, "token"), page);
  // The second frame must belong to id 3 although command 2 was sent first, which shows that the
  // secret operation did not wait behind it.
  const auto sealed = page->wait_for(2).at(1);
  ASSERT_EQ(sealed.at("id"), 3) << sealed.dump();
  // Feeds the sealed text back and expects the original, still with the command thread blocked.
  hub->secret_operation(op(4, kUnprotectOp, sealed.at("ok").get<std::string>()), page);
  EXPECT_EQ(page->wait_for(3).at(2), (json{{"id", 4}, {"ok", "token"}}));
  // Only now can command 2 finish, so its answer comes last. Without this the hub's destructor
  // could not join the command thread.
  release.set_value();
  EXPECT_EQ(page->wait_for(4).at(3), (json{{"id", 2}, {"ok", nullptr}}));
}

}  // namespace
}  // namespace gw::shell
