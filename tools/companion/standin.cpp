/*
 * Answers newline-ended JSON requests from an in-memory model of targets, banks and preparations,
 * and can spoil the replies on purpose. Connections come from a loopback listener or are handed in
 * as byte streams; each becomes a Link with a thread of its own. That thread cuts the input into
 * lines, calls the request hook, builds the answer under the one mutex that guards the model, and
 * delivers it with the mutex released. Configured faults either replace the reply or change how it
 * is delivered. Stopping ends the acceptor first, then the links and their threads, and the audio
 * reader last.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/runtime.h"
#include "channel_reader.h"

namespace gw::companion {

using nlohmann::json;

namespace {

void pause_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One client connection as the stand-in serves it.
class Link {
 public:
  virtual ~Link() = default;
  // Blocks for bytes: the count, 0 when the client is gone.
  virtual std::size_t read(char* into, std::size_t size) = 0;
  // Every byte, or as many as the client still takes; a reply and an unasked line never interleave.
  void write_all(std::string_view bytes) {
    std::lock_guard lock(write_mu_);
    write(bytes);
  }
  // Ends both directions; a read under way returns 0.
  virtual void shut() = 0;
  // Returns once what was written has reached the client's side, or when that cannot be known.
  virtual void flush() {}

 protected:
  // Reached through write_all with the link's write lock held, so an implementation needs no lock
  // against other writers.
  virtual void write(std::string_view bytes) = 0;

 private:
  std::mutex write_mu_;
};

// Owns the descriptor. shut only ends the traffic and the destructor closes it, so the number
// cannot be reused while another thread is still in recv.
class SocketLink final : public Link {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  ~SocketLink() override { ::close(fd_); }

  std::size_t read(char* into, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n < 0 && errno == EINTR) continue;
      // An error is reported like an orderly end, because serve treats both as the client being
      // gone.
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  }
  void shut() override { ::shutdown(fd_, SHUT_RDWR); }

  // On loopback the client's side acknowledges bytes once it holds them.
  void flush() override {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes the peer has not acknowledged yet. The wait also ends when the
    // query fails or after 30 seconds.
    while (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < limit) {
      pause_ms(1);
    }
  }

 protected:
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process. send may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client is gone; its side reports what it saw
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// A connection without a socket; each call runs its operation to its end on the calling thread. The client's
// side wakes a waiting read by posting to its context and may still be inside that post when the read has
// returned: the contexts live as long as the link, and the stand-in keeps every link until it goes.
class StreamLink final : public Link {
 public:
  explicit StreamLink(std::unique_ptr<net::ByteStream> stream) : stream_(std::move(stream)) {}

  // Only the thread serving the link reads.
  std::size_t read(char* into, std::size_t size) override {
    Result<std::size_t> got = rt::run_on_context(reading_, stream_->read_some(std::span(into, size)));
    return got ? *got : 0;
  }
  void shut() override { stream_->close(); }

 protected:
  // Under the write lock.
  void write(std::string_view bytes) override { (void)rt::run_on_context(writing_, stream_->write_all(bytes)); }

 private:
  // Reading and writing have separate contexts so that a reply or an unasked line can go out while
  // a read is waiting.
  boost::asio::io_context reading_{1};
  boost::asio::io_context writing_{1};
  // Declared after the contexts and so destroyed before them.
  std::unique_ptr<net::ByteStream> stream_;
};

// Keys in ascending byte order at every level, each once.
bool keys_in_order(const nlohmann::ordered_json& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), keys_in_order);
  if (!v.is_object()) return true;
  const std::string* previous = nullptr;
  for (const auto& [key, member] : v.items()) {
    // The strict comparison also rejects equal neighbours. Bytes decide, not the alphabet: "Z"
    // (0x5A) comes before "a" (0x61).
    if (previous && !(*previous < key)) return false;
    if (!keys_in_order(member)) return false;
    previous = &key;
  }
  return true;
}

// What is wrong with a request line, or nothing.
std::optional<std::string> check_request(const std::string& line) {
  nlohmann::ordered_json parsed;
  try {
    // ordered_json keeps the members in the order of the line; plain json would sort them and hide
    // a wrong order.
    parsed = nlohmann::ordered_json::parse(line);
  } catch (const std::exception&) {
    return "not JSON: " + line;
  }
  if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
    return "not an object with a text command: " + line;
  }
  if (!keys_in_order(parsed)) return "keys out of byte order: " + line;
  // Writing the parsed value out again must give the same bytes. {"command": "status"} fails here
  // because of the space after the colon.
  if (parsed.dump() != line) return "not compact: " + line;
  return std::nullopt;
}

// Throws on an unknown name; from_json turns that into an error result.
FaultKind fault_kind(const std::string& name) {
  static const std::map<std::string, FaultKind> kinds = {
      {"silent", FaultKind::Silent},
      {"late", FaultKind::Late},
      {"closeBefore", FaultKind::CloseBefore},
      {"closeDuring", FaultKind::CloseDuring},
      {"split", FaultKind::Split},
      {"twoLines", FaultKind::TwoLines},
      {"raw", FaultKind::Raw},
      {"padTo", FaultKind::PadTo},
      {"reject", FaultKind::Reject},
      {"otherRequestId", FaultKind::OtherRequestId},
      {"pending", FaultKind::Pending},
      {"restart", FaultKind::Restart},
  };
  auto it = kinds.find(name);
  if (it == kinds.end()) throw std::runtime_error("unknown fault kind " + name);
  return it->second;
}

// A target has two program slots. Preparing fills the inactive one, and activating swaps which one
// is active.
struct TargetState {
  Target target;
  std::uint64_t generation = 0;  // of the last preparation
  bool prepared = false;
  std::uint8_t program_a = 0;
  std::uint8_t program_b = 0;
  bool slot_a_active = true;
};

// Lease and revision differ between loads of the same bank id, so activate_slot can tell a request
// meant for an earlier load.
struct Bank {
  std::string id;
  std::string lease;
  std::uint64_t revision = 0;
  json slots = json::array();
};

// The reply is worked out when the request arrives and kept here until enough polls have been
// made.
struct Preparation {
  int polls_left = 0;  // -1: never done
  json reply;
};

// One reply and how it is delivered.
struct Answer {
  // Held without its newline, which deliver adds.
  std::string line;
  std::optional<Fault> fault;  // a copy: the list may change while the reply is on its way
  int delay_ms = 0;            // a synchronous preparation's time, spent before the reply
};

}  // namespace

// Members left out keep their defaults; one of the wrong type throws and becomes an error result.
// The targets and the request hook are not read from the JSON.
Result<StandInConfig> StandInConfig::from_json(const json& c) {
  try {
    StandInConfig out;
    out.port = c.value("port", std::uint16_t{0});
    out.instance_id = c.value("instanceId", out.instance_id);
    out.protocol_version = c.value("protocolVersion", out.protocol_version);
    out.capabilities = c.value("capabilities", out.capabilities);
    out.audio_ready = c.value("audioReady", out.audio_ready);
    out.sample_rate = c.value("sampleRate", out.sample_rate);
    out.block_size = c.value("blockSize", out.block_size);
    out.pending_polls = c.value("pendingPolls", out.pending_polls);
    out.prepare_delay_ms = c.value("prepareDelayMs", out.prepare_delay_ms);
    for (const json& f : c.value("faults", json::array())) {
      Fault fault;
      // Only the command and the kind are required of a fault. The default of -1 for times means
      // it never wears out, and -1 for polls that the preparation never finishes.
      fault.command = f.at("command").get<std::string>();
      fault.kind = fault_kind(f.at("kind").get<std::string>());
      fault.delay_ms = f.value("delayMs", 0);
      fault.text = f.value("text", "");
      fault.size = f.value("size", std::size_t{0});
      fault.pieces = f.value("pieces", 3);
      fault.ok = f.value("ok", true);
      fault.pending = f.value("pending", false);
      fault.polls = f.value("polls", -1);
      fault.times = f.value("times", -1);
      out.faults.push_back(std::move(fault));
    }
    return out;
  } catch (const std::exception& e) {
    return err(std::string("invalid stand-in configuration: ") + e.what());
  }
}

struct StandIn::Impl {
  // Although declared above the mutex, the faults, protocol version, capabilities and audio
  // settings change while threads run, and are then read and written under mu.
  StandInConfig config;
  int listener = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;  // everything below
  std::vector<std::string> requests;
  std::vector<std::string> violations;
  std::function<void(const std::string&)> hook;
  // The links being served now; serve removes its own at the end.
  std::vector<std::shared_ptr<Link>> open_links;
  std::vector<std::shared_ptr<Link>> every_link;  // kept until the stand-in goes (see StreamLink)
  std::vector<std::thread> workers;
  std::size_t accepted = 0;
  // Request lines between arrival and the end of their delivery, over all connections together.
  int in_flight = 0;
  int most_in_flight = 0;

  std::string instance_id;
  int restarts = 0;
  std::vector<TargetState> targets;
  std::optional<Bank> resident;
  std::optional<Bank> staged;
  // -1 while no slot of the resident bank is active.
  std::int32_t active_slot = -1;
  std::uint64_t next_generation = 0;
  std::uint64_t next_revision = 0;
  std::uint64_t next_lease = 0;
  std::uint64_t next_request = 0;
  std::map<std::string, Preparation> preparations;
  std::vector<std::string> cancelled;
  std::unique_ptr<ChannelReader> reader;
  // Remembered here so that a reader started later begins with the same setting.
  bool hold = false;

  // The hook and the instance id are copied from the member config, not from c, which has been
  // moved from by then. This relies on config being declared first.
  explicit Impl(StandInConfig c) : config(std::move(c)), hook(config.on_request), instance_id(config.instance_id) {
    for (const Target& t : config.targets) targets.push_back({t});
  }

  // Drops what a restarted companion would no longer know. The generation, revision and lease
  // counters run on, so numbers given out before do not come up again for something new.
  void forget_state() {
    resident.reset();
    staged.reset();
    active_slot = -1;
    preparations.clear();
    for (TargetState& t : targets) t = TargetState{t.target};
  }

  // The pointer stays valid because the list gets no new elements after construction; forget_state
  // assigns in place.
  TargetState* target(const std::string& id) {
    for (TargetState& t : targets) {
      if (t.target.id == id) return &t;
    }
    return nullptr;
  }

  // The first fault for `command` that still applies, used up by one.
  std::optional<Fault> take_fault(const std::string& command) {
    for (Fault& f : config.faults) {
      // A negative times means without end, 0 means used up. With times 2 the fault applies to two
      // requests, and the third goes to the next match. List order decides, so a "*" entry hides
      // later ones while it lasts.
      if ((f.command == command || f.command == "*") && f.times != 0) {
        if (f.times > 0) --f.times;
        return f;
      }
    }
    return std::nullopt;
  }

  // The members that status and the bank commands share. Without a bank they hold empty values
  // instead of being left out, so the reply keeps its shape.
  json bank_members() const {
    json r = json::object();
    r["bankReady"] = resident.has_value();
    r["bankId"] = resident ? resident->id : "";
    r["bankLease"] = resident ? resident->lease : "";
    r["bankRevision"] = resident ? resident->revision : 0;
    r["bankSlots"] = resident ? resident->slots : json::array();
    r["activeBankSlot"] = active_slot;
    r["stagedBankReady"] = staged.has_value();
    r["stagedBankId"] = staged ? staged->id : "";
    r["stagedBankLease"] = staged ? staged->lease : "";
    r["stagedBankRevision"] = staged ? staged->revision : 0;
    r["instanceId"] = instance_id;
    r["protocolVersion"] = config.protocol_version;
    return r;
  }

  json target_members(const TargetState& t) const {
    return json{{"targetId", t.target.id},
                {"activeSlot", t.slot_a_active ? "A" : "B"},
                {"inactiveSlot", t.slot_a_active ? "B" : "A"},
                {"programA", t.program_a},
                {"programB", t.program_b},
                {"generation", t.generation},
                {"prepared", t.prepared},
                {"protocolVersion", config.protocol_version},
                {"instanceId", instance_id}};
  }

  json status() const {
    json r = bank_members();
    r["ok"] = true;
    r["hostVersion"] = "stand-in 1";
    r["capabilities"] = config.capabilities;
    r["crossfadeMs"] = 20;
    r["bankCrossfadeMs"] = 40;
    r["maximumTailSeconds"] = 2.5;
    r["ready"] = true;
    r["pluginsReady"] = true;
    r["audioReady"] = config.audio_ready;
    r["sampleRate"] = config.sample_rate;
    r["blockSize"] = config.block_size;
    r["audioBridgeActive"] = reader != nullptr;
    // Becomes true only once a first block has been pulled, not when the channel is opened.
    r["audioBridgePlaying"] = reader && reader->frames_pulled() > 0;
    r["audioBridgeFill"] = reader ? reader->fill() : 0.0;
    r["audioBridgeUnderruns"] = reader ? reader->underruns() : 0;
    json list = json::array();
    for (const TargetState& t : targets) {
      list.push_back(json{{"id", t.target.id},
                          {"name", t.target.name},
                          {"midiPort", t.target.midi_port},
                          {"ready", true},
                          {"pluginsReady", true},
                          {"active", t.prepared},
                          {"activeSlot", t.slot_a_active ? "A" : "B"}});
    }
    r["targets"] = list;
    return r;
  }

  static json refusal(std::string error) { return json{{"ok", false}, {"error", std::move(error)}}; }

  json load(const json& request, bool stage) {
    // Built apart from the model: when a required member is missing, the exception leaves the
    // present banks as they were, though the counters have moved on.
    Bank bank{request.at("bankId").get<std::string>(), "lease-" + std::to_string(++next_lease), ++next_revision,
              json::array()};
    for (const json& s : request.at("slots")) {
      bank.slots.push_back(json{{"slot", s.at("slot")},
                                {"ready", true},
                                {"targetId", s.at("targetId")},
                                {"program", s.at("program")},
                                {"rack", 1},
                                {"physicalSlot", "P" + s.at("slot").dump()}});
    }
    if (stage) {
      // A staged bank takes the lease named by the client, if it is text; otherwise it keeps the
      // generated one.
      if (auto lease = request.find("leaseId"); lease != request.end() && lease->is_string()) bank.lease = *lease;
      staged = std::move(bank);
    } else {
      resident = std::move(bank);
      // The active slot belonged to the bank just replaced. Staging leaves it alone, as the
      // resident bank goes on.
      active_slot = -1;
    }
    json r = bank_members();
    r["ok"] = true;
    return r;
  }

  // Bank id, lease and revision are conditions the client may leave out; each is checked only when
  // given, and then fails if no bank is resident. Comparing as JSON makes a value of the wrong
  // type unequal instead of raising an exception.
  json activate_slot(const json& request) {
    const int slot = request.at("slot").get<int>();
    if (auto id = request.find("bankId"); id != request.end() && (!resident || json(resident->id) != *id)) {
      return refusal("another bank is resident");
    }
    if (auto lease = request.find("leaseId");
        lease != request.end() && lease->is_string() && (!resident || json(resident->lease) != *lease)) {
      return refusal("the bank lease does not match");
    }
    if (auto rev = request.find("expectedBankRevision");
        rev != request.end() && (!resident || json(resident->revision) != *rev)) {
      return refusal("the bank revision does not match");
    }
    json r = bank_members();
    r["ok"] = true;
    // A slot the bank lacks, or no bank at all, is not a refusal: the reply has ok true and
    // activated false, and the active slot stays.
    const bool known = resident && std::any_of(resident->slots.begin(), resident->slots.end(),
                                               [&](const json& s) { return s.at("slot") == slot; });
    r["activated"] = known;
    if (known) {
      active_slot = slot;
      // The members were collected before active_slot changed, so the reply needs the new value
      // set here.
      r["activeBankSlot"] = slot;
    }
    return r;
  }

  // Carries out a request on the model; the reply as the companion would send it without faults.
  json carry_out(const std::string& command, const json& request) {
    if (command == "status") return status();
    if (command == "prepare") {
      // A missing or mistyped member throws from here; answer turns that into a "malformed
      // request" refusal.
      TargetState* t = target(request.at("targetId").get<std::string>());
      if (!t) return refusal("unknown target");
      // The program goes into the slot that is not playing: with A active, program 5 becomes
      // program_b.
      const auto program = request.at("program").get<std::uint8_t>();
      (t->slot_a_active ? t->program_b : t->program_a) = program;
      // One counter serves all targets. A new number also makes an earlier preparation of this
      // target unusable for activate.
      t->generation = ++next_generation;
      t->prepared = true;
      json r = target_members(*t);
      r["ok"] = true;
      return r;
    }
    if (command == "control") {
      TargetState* t = target(request.at("targetId").get<std::string>());
      if (!t) return refusal("unknown target");
      json r = target_members(*t);
      r["ok"] = true;
      return r;
    }
    if (command == "activate") {
      TargetState* t = target(request.at("targetId").get<std::string>());
      if (!t) return refusal("unknown target");
      // Only the latest preparation counts, and only once. After a prepare that gave generation 7,
      // activating 7 swaps the slots; a second try with 7 finds prepared false and answers
      // activated false.
      const bool match = t->prepared && request.at("generation").get<std::uint64_t>() == t->generation;
      if (match) {
        t->slot_a_active = !t->slot_a_active;
        t->prepared = false;
      }
      json r = target_members(*t);
      r["ok"] = true;
      r["activated"] = match;
      return r;
    }
    if (command == "loadBank") return load(request, false);
    if (command == "stageBank") return load(request, true);
    if (command == "adoptStagedBank") {
      if (!staged) return refusal("no staged bank");
      if (auto lease = request.find("leaseId"); lease != request.end() && json(staged->lease) != *lease) {
        return refusal("the staged bank lease does not match");
      }
      resident = std::move(staged);
      // Moving out of an optional leaves it holding an emptied bank, so without this reset a
      // staged bank would still be reported.
      staged.reset();
      active_slot = -1;
      json r = bank_members();
      r["ok"] = true;
      return r;
    }
    if (command == "discardStagedBank") {
      // A lease that does not match leaves the staged bank in place, and the reply is ok all the
      // same.
      if (staged && staged->lease == request.at("leaseId").get<std::string>()) staged.reset();
      json r = bank_members();
      r["ok"] = true;
      return r;
    }
    if (command == "activateBankSlot") return activate_slot(request);
    if (command == "cancelPreparation") {
      const std::string id = request.at("requestId").get<std::string>();
      // Recorded even when no such preparation exists, so tests see every cancel request that
      // named an id.
      cancelled.push_back(id);
      preparations.erase(id);
      return json{{"ok", true}, {"requestId", id}};
    }
    if (command == "preparationStatus") {
      const std::string id = request.at("requestId").get<std::string>();
      auto it = preparations.find(id);
      if (it == preparations.end()) return refusal("unknown preparation");
      // With 2 polls left, two requests hear "pending" and the third gets the kept reply. It is
      // given out once; after that the id is unknown. A count of -1 never gets here.
      if (it->second.polls_left == 0) {
        json r = std::move(it->second.reply);
        preparations.erase(it);
        r["requestId"] = id;
        return r;
      }
      if (it->second.polls_left > 0) --it->second.polls_left;
      return json{{"ok", true}, {"pending", true}, {"requestId", id}};
    }
    if (command == "startAudioBridge") {
      // The old reader goes first, which joins its thread and unmaps its file. If the new channel
      // cannot be opened, no reader is left.
      reader.reset();
      auto opened = ChannelReader::open(request.at("path").get<std::string>(), config.block_size);
      if (!opened) return refusal(opened.error_text());
      reader = std::move(opened).value();
      reader->hold(hold);
      return json{{"ok", true}, {"audioBridgeActive", true}};
    }
    if (command == "stopAudioBridge") {
      reader.reset();
      return json{{"ok", true}, {"audioBridgeActive", false}};
    }
    return refusal("unknown command");
  }

  // Answers one request line: the model's reply, turned pending or replaced as a fault says.
  Answer answer(const std::string& line) {
    // Held for the whole request, so requests from different connections change the model one
    // after another.
    std::lock_guard lock(mu);
    requests.push_back(line);
    // A badly formed line is noted for the test but still answered, as far as it parses.
    if (auto problem = check_request(line)) violations.push_back(*problem);
    json request;
    try {
      request = json::parse(line);
    } catch (const std::exception&) {
      // Returns before take_fault, so a line that does not parse uses up no fault.
      return {refusal("invalid request").dump()};
    }
    // A request that is not an object gets an empty command, which ends as an unknown command
    // unless a fault steps in.
    const auto command_member = request.is_object() ? request.find("command") : request.end();
    const std::string command =
        command_member != request.end() && command_member->is_string() ? command_member->get<std::string>() : "";
    const std::optional<Fault> fault = take_fault(command);
    // The state is dropped before the request is carried out, so this very request already meets
    // the restarted companion with its new instance id.
    if (fault && fault->kind == FaultKind::Restart) {
      instance_id = config.instance_id + "-restart-" + std::to_string(++restarts);
      forget_state();
    }
    // This and the next three kinds replace the reply without touching the model. They return no
    // fault, so deliver sends the line plainly.
    if (fault && fault->kind == FaultKind::Raw) return {fault->text};
    if (fault && fault->kind == FaultKind::Reject) {
      json r{{"ok", false}};
      if (!fault->text.empty()) r["error"] = fault->text;
      return {r.dump()};
    }
    if (fault && fault->kind == FaultKind::PadTo) {
      const std::string head = R"({"ok":true,"padding":")";
      // The head has 22 characters and the ending 2, so a size of 100 takes 76 fillers. The size
      // counts the line without its newline.
      return {head + std::string(fault->size - head.size() - 2, 'x') + "\"}"};
    }
    if (fault && fault->kind == FaultKind::OtherRequestId) {
      json r{{"ok", fault->ok}, {"pending", fault->pending}};
      if (!fault->text.empty()) r["requestId"] = fault->text;
      return {r.dump()};
    }

    // The remaining kinds do not stop the request from taking effect, even when the client never
    // sees the reply.
    json reply;
    try {
      reply = carry_out(command, request);
    } catch (const std::exception& e) {
      reply = refusal(std::string("malformed request: ") + e.what());
    }
    const bool preparation = command == "prepare" || command == "loadBank" || command == "stageBank";
    const auto async = request.find("async");
    // Deferred only if the client asks for it and the capability is on offer; otherwise the
    // preparation is synchronous and costs prepare_delay_ms before its reply.
    const bool asynchronous = preparation && async != request.end() && *async == true &&
                              std::find(config.capabilities.begin(), config.capabilities.end(), "asyncPreparation") !=
                                  config.capabilities.end();
    // Makes any command's reply pending, whether or not the client asked for that, with the
    // fault's own poll count and, if given, its own request id.
    if (fault && fault->kind == FaultKind::Pending) {
      const std::string id = fault->text.empty() ? "prep-" + std::to_string(++next_request) : fault->text;
      preparations[id] = {fault->polls, reply};
      return {json{{"ok", true}, {"pending", true}, {"requestId", id}}.dump(), fault};
    }
    // Only a success is deferred; a refusal goes out at once. The model has already changed by
    // now, and just the reply waits.
    if (asynchronous && reply.value("ok", false)) {
      const std::string id = "prep-" + std::to_string(++next_request);
      preparations[id] = {config.pending_polls, reply};
      return {json{{"ok", true}, {"pending", true}, {"requestId", id}}.dump(), fault};
    }
    return {reply.dump(), fault, preparation ? config.prepare_delay_ms : 0};
  }

  // Runs without mu, so a delayed or split reply does not hold up other connections.
  void deliver(Link& link, const Answer& a) {
    pause_ms(a.delay_ms);
    const Fault* f = a.fault ? &*a.fault : nullptr;
    if (!f) return link.write_all(a.line + "\n");
    switch (f->kind) {
      // Both send nothing; the difference is made in serve, which ends the connection for
      // CloseBefore and goes on reading for Silent.
      case FaultKind::Silent:
      case FaultKind::CloseBefore:
        return;
      case FaultKind::Late:
        pause_ms(f->delay_ms);
        return link.write_all(a.line + "\n");
      case FaultKind::CloseDuring:
        // Half the line and no newline; serve then closes the connection.
        return link.write_all(a.line.substr(0, a.line.size() / 2));
      case FaultKind::Split: {
        const std::string bytes = a.line + "\n";
        const std::size_t pieces = static_cast<std::size_t>(std::max(f->pieces, 1));
        // Rounded up, so 100 bytes in 3 pieces go out as 34, 34 and 32. The newline makes the text
        // at least one byte long, which keeps the step above zero.
        const std::size_t step = (bytes.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
          link.write_all(bytes.substr(at, step));
          pause_ms(f->delay_ms);
        }
        return;
      }
      case FaultKind::TwoLines:
        return link.write_all(a.line + "\n" + (f->text.empty() ? refusal("second line").dump() : f->text) + "\n");
      // Restart and Pending arrive here: they did their work in answer, and their line goes out
      // normally.
      default:
        return link.write_all(a.line + "\n");
    }
  }

  // Reads until the client leaves or a fault closes the link. A read may bring part of a line or
  // several lines, so the unfinished rest waits in the buffer; a last line without a newline is
  // dropped.
  void serve(const std::shared_ptr<Link>& link) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const std::size_t n = link->read(chunk, sizeof chunk);
      if (n == 0) break;
      buffer.append(chunk, n);
      std::size_t end;
      bool closed = false;
      // Once a fault has closed the link, lines already received behind that request stay
      // unanswered.
      while (!closed && (end = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        std::function<void(const std::string&)> notify;
        {
          std::lock_guard lock(mu);
          most_in_flight = std::max(most_in_flight, ++in_flight);
          // Copied under the lock and called outside it, so the hook may itself use methods that
          // take mu. It sees the line before the request is recorded or carried out.
          notify = hook;
        }
        if (notify) notify(line);
        const Answer a = answer(line);
        deliver(*link, a);
        {
          std::lock_guard lock(mu);
          --in_flight;
        }
        closed = a.fault && (a.fault->kind == FaultKind::CloseBefore || a.fault->kind == FaultKind::CloseDuring);
      }
      if (closed) break;
    }
    // The object lives on in every_link, so without this the client would not notice the end.
    link->shut();
    std::lock_guard lock(mu);
    open_links.erase(std::remove(open_links.begin(), open_links.end(), link), open_links.end());
  }

  // Serves the link on a thread of its own until either side ends it; false once stopping.
  bool adopt(std::shared_ptr<Link> link) {
    std::lock_guard lock(mu);
    // Tested under mu, which stop takes after setting the flag: a link is either in the lists
    // before stop goes through them, or turned away here.
    if (stopping.load()) return false;
    ++accepted;
    open_links.push_back(link);
    every_link.push_back(link);
    workers.emplace_back([this, link = std::move(link)] { serve(link); });
    return true;
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit lets the loop notice stopping when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A link turned away is destroyed at once, which closes its descriptor.
      if (!adopt(std::make_shared<SocketLink>(fd))) break;
    }
  }

  void stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop.
    if (stopping.exchange(true)) return;
    // The acceptor is joined before the listener is closed, as it polls that descriptor.
    if (acceptor.joinable()) acceptor.join();
    ::close(listener);
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      // Wakes the workers that wait in read; joining them would otherwise hang.
      for (const auto& link : open_links) link->shut();
      joining.swap(workers);
    }
    // Joined without the lock, because each worker takes mu to finish its request and to leave
    // open_links.
    for (std::thread& t : joining) t.join();
    std::lock_guard lock(mu);
    // Last, since a worker still running could have started a new reader.
    reader.reset();
  }
};

StandIn::StandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StandIn::~StandIn() { stop(); }

Result<std::unique_ptr<StandIn>> StandIn::start(StandInConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return err(os_error_text(errno));
  const int on = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(impl->config.port);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener, 16) != 0) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(impl->listener);
    return err(os_error_text(e));
  }
  // With port 0 the kernel picks a free one, and this reads back which.
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // The Impl stays at its address when its unique_ptr moves into the StandIn, and stop joins the
  // acceptor before the Impl goes.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<StandIn>(new StandIn(std::move(impl)));
}

std::uint16_t StandIn::port() const { return impl_->port; }
// False once stop has begun; the connection is then dropped.
bool StandIn::serve(std::unique_ptr<net::ByteStream> connection) {
  return impl_->adopt(std::make_shared<StreamLink>(std::move(connection)));
}
void StandIn::stop() { impl_->stop(); }

std::vector<std::string> StandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Works on a copy of the lines, so parsing does not hold the lock. A line without a readable
// command gives an empty entry, which keeps the positions equal to those in requests().
std::vector<std::string> StandIn::commands() const {
  std::vector<std::string> out;
  for (const std::string& line : requests()) {
    try {
      out.push_back(json::parse(line).value("command", ""));
    } catch (const std::exception&) {
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::string> StandIn::violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

void StandIn::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// A call of the previous hook may still be under way on a worker when this returns.
void StandIn::on_request(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

void StandIn::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Goes to the end of the list, so an earlier match that is not used up still wins.
  impl_->config.faults.push_back(std::move(fault));
}

void StandIn::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->config.faults.clear();
}

// Applies to replies built from now on; preparations already waiting keep the version they were
// made with.
void StandIn::set_protocol_version(std::uint32_t version) {
  std::lock_guard lock(impl_->mu);
  impl_->config.protocol_version = version;
}

void StandIn::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(impl_->mu);
  impl_->config.capabilities = std::move(capabilities);
}

// The block size reaches only a reader started afterwards; one already running keeps its own.
void StandIn::set_audio(bool ready, double sample_rate, std::uint32_t block_size) {
  std::lock_guard lock(impl_->mu);
  impl_->config.audio_ready = ready;
  impl_->config.sample_rate = sample_rate;
  impl_->config.block_size = block_size;
}

std::optional<std::string> StandIn::resident_bank() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->resident) return std::nullopt;
  return impl_->resident->id;
}

// Joins id and lease, as in "b1@lease-2", so a test can check both at once.
std::optional<std::string> StandIn::staged_bank() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->staged) return std::nullopt;
  return impl_->staged->id + "@" + impl_->staged->lease;
}

std::int32_t StandIn::active_bank_slot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active_slot;
}

std::vector<std::string> StandIn::cancelled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancelled;
}

// All connections ever taken on, sockets and streams alike; it does not go down when they end.
std::size_t StandIn::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int StandIn::most_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_in_flight;
}

// The list is copied so that a slow client cannot block the model during the write. The result
// counts the links open at that moment, not those that got the line.
std::size_t StandIn::send_unasked(const std::string& line) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(impl_->mu);
    links = impl_->open_links;
  }
  for (const auto& link : links) {
    link->write_all(line + "\n");
    link->flush();
  }
  return links.size();
}

ReaderReport StandIn::reader() const {
  std::lock_guard lock(impl_->mu);
  const ChannelReader* r = impl_->reader.get();
  // Without a reader, and so also after stop, the report has its default values.
  if (!r) return {};
  return {true, r->frames_pulled(), r->underruns(), r->sample_rate()};
}

void StandIn::hold_reader(bool hold) {
  std::lock_guard lock(impl_->mu);
  // Kept even without a reader, for the next startAudioBridge to apply.
  impl_->hold = hold;
  if (impl_->reader) impl_->reader->hold(hold);
}

}  // namespace gw::companion
